"""The system under test as the end-to-end tests see it: where the build is, and the names,
port and fixed texts every test compares against.

Plain Python 3 only: the i386 guest's own Python runs it too."""

import json
import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("QEL_WIN64_BUILD", os.path.join(ROOT, "build", "win64"))
SERVICE_EXE = os.path.join(BUILD, "qel-assistant-service.exe")
FIXTURES = os.path.join(BUILD, "fixtures")

PORT = 38247
SERVICE_NAME = "QELAssistantService"
# Service states as the service manager reports them (and `--status` prints them).
STOPPED, RUNNING = 1, 4
# Below HKLM or HKCU: the command the application's URL scheme runs.
COMMAND_KEY = "Software\\Classes\\qel-assistant\\shell\\open\\command"
CORS = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Methods": "GET, OPTIONS",
    "Access-Control-Allow-Headers": "Content-Type",
}
USAGE = (
    "qel-assistant-service 用法:\n"
    "  qel-assistant-service.exe               运行服务（SCM 拉起时为服务模式，否则为 standalone 模式）\n"
    "  qel-assistant-service.exe --install     注册 Windows 服务（需管理员，幂等，重复执行为更新配置）\n"
    "  qel-assistant-service.exe --start       启动服务\n"
    "  qel-assistant-service.exe --stop        停止服务（幂等）\n"
    "  qel-assistant-service.exe --uninstall   停止并删除服务（需管理员，幂等）\n"
    "  qel-assistant-service.exe --status      查询服务状态\n"
    "  qel-assistant-service.exe --help        显示本帮助\n"
).encode("utf-8")


def query_component(text):
    """Form encoding of one query value: unreserved ASCII kept, space as '+', other bytes %XX."""
    out = []
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch.isascii() and (ch.isalnum() or ch in "-_.~"):
            out.append(ch)
        elif ch == " ":
            out.append("+")
        else:
            out.append("%%%02X" % byte)
    return "".join(out)


def target_for(address):
    """The app link /launch hands to the application for an accepted address."""
    return "qel-assistant://open?url=" + query_component(address)


def ping_body(installed, version, running):
    """The exact body of a GET /ping answer."""
    return ('{"ok":true,"installed":%s,"version":"%s","mainAppRunning":%s}\n'
            % (json.dumps(installed), version, json.dumps(running))).encode()


def recorded_urls(record_file, recorder):
    """The URL argument of every command line the recorder fixture (installed at the Windows
    path `recorder`, started as `"recorder" "%1"`) wrote to `record_file`, in order. Raises
    AssertionError on a line of another shape."""
    try:
        with open(record_file, "rb") as f:
            # Only whole lines: the recorder may be writing one right now.
            lines = f.read().decode("utf-8").split("\n")[:-1]
    except FileNotFoundError:
        return []
    prefix = '"%s" ' % recorder
    urls = []
    for line in lines:
        argument = line[len(prefix):]
        if not (line.startswith(prefix) and len(argument) >= 2 and
                argument[0] == argument[-1] == '"'):
            raise AssertionError("recorder line %r" % line)
        urls.append(argument[1:-1])
    return urls
