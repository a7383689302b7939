"""Shared pieces of the end-to-end tests, one concern per module:

  product        what the tests expect of the system: build paths, port, service name, fixed texts
  wait           polling a condition with a bound in seconds
  http_client    loopback HTTP to the service: simple requests, raw byte exchanges, port checks
  prefix_layout  any Wine prefix's files and tools: environment, C:\\ paths, the log, `sc query`
  wine_prefix    one Wine prefix on this machine: template, wineserver lifetime, programs,
                 registry, `sc`, processes
  case           the base test case: a fresh prefix per test and the product's common assertions
  proc           what /proc says about a process: memory, threads, CPU time, task ids, program
  namespace      the private network (and pid) namespace a run or a benchmark runs in
  attacks        what a hostile page or program can do to the server, and its figures meanwhile

The i386 guest ships this folder and imports product, wait, http_client and prefix_layout
with its own Python 3: those use the standard library and each other only.
"""
