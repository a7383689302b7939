"""The system under test as the end-to-end tests see it: where the build is, and the names,
port and fixed texts every test compares against."""

import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("QEL_WIN64_BUILD", os.path.join(ROOT, "build", "win64"))
SERVICE_EXE = os.path.join(BUILD, "qel-assistant-service.exe")
FIXTURES = os.path.join(BUILD, "fixtures")

PORT = 38247
SERVICE_NAME = "QELAssistantService"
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
