"""Shared pieces of the end-to-end tests, one concern per module:

  product      what the tests expect of the system: build paths, port, service name, fixed texts
  wait         polling a condition with a bound in seconds
  http_client  loopback HTTP to the service: simple requests, raw byte exchanges, port checks
  wine_prefix  one Wine prefix: template, wineserver lifetime, programs, registry, `sc`, processes
  case         the base test case: a fresh prefix per test and the product's common assertions
  attacks      what a hostile page or program can do to the server, and its figures meanwhile
  msi          building the Windows Installer package and reading its tables back
  signing      a throw-away root, code-signing certificate and time-stamp server
"""
