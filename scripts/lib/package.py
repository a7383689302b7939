#!/usr/bin/env python3
"""Builds the service's Windows Installer package from installer/*.wxs with wixl, completes the
tables wixl cannot write, and signs the executable before it is packaged and the package after.

Usage: package.py [--exe PATH] [--version a.b.c.d] [--out FILE] [--force-failure]
  --exe            the executable to package (default build/win32/qel-assistant-service.exe)
  --version        the package's ProductVersion (default: the executable's file version)
  --out            default build/dist/qel-assistant-service-<version>-x86.msi
  --force-failure  a test build whose install fails once the service runs (never shipped)

Signing, from the environment (nothing of it is written to the tree or printed):
  QEL_SIGN_PKCS12          path of a PKCS#12 file with the code-signing key and certificate
  QEL_SIGN_PASSWORD_FILE   file holding its password (optional for a file without one)
  QEL_SIGN_TIMESTAMP_URL   an RFC 3161 time-stamp server (optional; a release needs one)
Without QEL_SIGN_PKCS12 the executable and the package stay unsigned, and the build says so; a
signed build without QEL_SIGN_TIMESTAMP_URL says that its signatures expire with the certificate.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import uuid
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
INSTALLER = os.path.join(ROOT, "installer")
sys.path.insert(0, HERE)
from check_exe import fixed_versions  # noqa: E402

EXE_NAME = "qel-assistant-service.exe"
SOURCES = ["package.wxs", "qel-assistant-service.wxs", "qel-assistant-service-actions.wxi"]
# The Group Policy template the package ships beside the exe.
POLICY_TEMPLATES = ["policy-definitions/qel-assistant.admx",
                    "policy-definitions/en-US/qel-assistant.adml"]
WIX = "{http://schemas.microsoft.com/wix/2006/wi}"
# The database keeps the service's Chinese display name and description in this code page
# (wixl leaves the database code page neutral, which has no room for them).
CODEPAGE = 936
EXE_FILE_KEY = "QelAssistantServiceExe"
EVENT_SOURCE_KEY = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\QELAssistantService"
# msidbCustomActionType: the basic type of an exe run from a Directory row, and option bits
EXE_IN_DIRECTORY = 0x22
CONTINUE, ROLLBACK, IN_SCRIPT, NO_IMPERSONATE = 0x40, 0x100, 0x400, 0x800
# msidbServiceInstallErrorControlVital: a service that cannot be installed fails the install.
VITAL = 0x8000
# MsiServiceConfig events and the configuration kinds of ChangeServiceConfig2.
EVENT_INSTALL, EVENT_REINSTALL = 1, 4
DELAYED_AUTO_START_INFO = 3


def run(cmd, **kwargs):
    done = subprocess.run(cmd, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        sys.exit("%s failed (%d): %s%s" % (os.path.basename(cmd[0]), done.returncode,
                                           done.stdout, done.stderr))
    return done


def file_version(path):
    with open(path, "rb") as f:
        found = fixed_versions(f.read())
    if not found:
        sys.exit("%s has no version resource" % path)
    return ".".join(str(part) for part in found[0])


def check_version(version):
    """Windows Installer compares a.b.c with a and b up to 255 and c up to 65535; anything else
    would make upgrades misjudge the order. It ignores the fourth field, while the ProductCode
    follows all four: 1.1.0.1 over 1.1.0.0 would match neither Upgrade row and leave two products
    sharing one component and one service, so the fourth field must be 0."""
    parts = version.split(".")
    limits = (255, 255, 65535, 65535)
    if len(parts) != 4 or not all(p.isdigit() and int(p) <= limit for p, limit in zip(parts, limits)):
        sys.exit("package version %r is not a.b.c.d (a, b <= 255; c, d <= 65535)" % version)
    if int(parts[3]) != 0:
        sys.exit("package version %r: Windows Installer ignores the fourth field, so two packages "
                 "differing only there would both stay installed; give the change a new third "
                 "field (a.b.c.0)" % version)


def product_code(version):
    """One ProductCode per version: a rebuild of the same version is the same product."""
    return str(uuid.uuid5(uuid.UUID("32ff22b4-6466-40b5-a30e-5be2bf079ebc"), version)).upper()


# ---- the tables wixl leaves out or gets wrong ----

def sql_text(value):
    return "'" + value.replace("'", "''") + "'"


def service_element():
    tree = ET.parse(os.path.join(INSTALLER, "qel-assistant-service.wxs"))
    return tree.find(".//%sServiceInstall" % WIX)


def fragment_actions():
    root = ET.parse(os.path.join(INSTALLER, "qel-assistant-service-actions.wxi")).getroot()
    return list(root.iter(WIX + "CustomAction"))


def rollback_actions():
    return [ca.get("Id") for ca in fragment_actions() if ca.get("Execute") == "rollback"]


def directory_exe_rows():
    """CustomAction rows for the fragment's actions that run an exe named by a path in a
    Directory row's folder (Directory and ExeCommand), which wixl leaves out of the table."""
    queries = []
    for ca in fragment_actions():
        if ca.get("Directory") is None or ca.get("ExeCommand") is None:
            continue
        kind = EXE_IN_DIRECTORY
        kind |= {"deferred": IN_SCRIPT, "rollback": IN_SCRIPT | ROLLBACK}.get(ca.get("Execute"), 0)
        kind |= NO_IMPERSONATE if ca.get("Impersonate") == "no" else 0
        kind |= CONTINUE if ca.get("Return") == "ignore" else 0
        queries.append("INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) "
                       "VALUES (%s, %d, %s, %s)" % (sql_text(ca.get("Id")), kind,
                                                    sql_text(ca.get("Directory")),
                                                    sql_text(ca.get("ExeCommand"))))
    return queries


def wix_defines():
    """The <?define Name = "value"?> texts of the package's sources, by name."""
    found = {}
    for name in ("package.wxs", "qel-assistant-service.wxs"):
        text = open(os.path.join(INSTALLER, name), encoding="utf-8").read()
        found.update(re.findall(r'<\?define\s+(\w+)\s*=\s*"([^"]*)"\s*\?>', text))
    return found


def lock_permission_rows():
    """MsiLockPermissionsEx rows from the PermissionEx elements a full WiX compiler writes: one per
    folder, on its CreateFolder row (whose Directory_ is the component's)."""
    defines = wix_defines()
    queries = []
    for name in ("package.wxs", "qel-assistant-service.wxs"):
        root = ET.parse(os.path.join(INSTALLER, name)).getroot()
        for component in root.iter(WIX + "Component"):
            directory = component_directory(root, component)
            for permission in component.iter(WIX + "PermissionEx"):
                sddl = re.sub(r"\$\(var\.(\w+)\)", lambda m: defines[m.group(1)],
                              permission.get("Sddl"))
                queries.append(
                    "INSERT INTO `MsiLockPermissionsEx` (`MsiLockPermissionsEx`, `LockObject`, "
                    "`Table`, `SDDLText`) VALUES (%s, %s, 'CreateFolder', %s)"
                    % (sql_text(permission.get("Id")), sql_text(directory), sql_text(sddl)))
    return queries


def component_directory(root, component):
    """The Id of the Directory or DirectoryRef that holds `component`."""
    for parent in root.iter():
        if component in list(parent):
            directory = parent.get("Id")
            # The fragment's service directory is a variable: INSTALLFOLDER in this package.
            return "INSTALLFOLDER" if directory == "$(var.QelServiceDirectory)" else directory
    sys.exit("component %s is in no directory" % component.get("Id"))


# Windows Installer reads the table by these column names.
LOCK_PERMISSIONS_TABLE = (
    "CREATE TABLE `MsiLockPermissionsEx` (`MsiLockPermissionsEx` CHAR(72) NOT NULL, "
    "`LockObject` CHAR(72) NOT NULL, `Table` CHAR(32) NOT NULL, `SDDLText` LONGCHAR NOT NULL, "
    "`Condition` CHAR(255) PRIMARY KEY `MsiLockPermissionsEx`)")


def action_conditions():
    """The conditions of the fragment's custom actions, as written."""
    root = ET.parse(os.path.join(INSTALLER, "qel-assistant-service-actions.wxi")).getroot()
    return {custom.get("Action"): custom.text.strip() for custom in root.iter(WIX + "Custom")}


def service_config_rows(service):
    """The MsiServiceConfig row from the ServiceConfig element the fragment gives a full WiX
    compiler (Windows Installer 5 applies it; older ones skip it). The failure actions are no row
    of MsiServiceConfigFailureActions, which Windows Installer does not reliably apply: the
    fragment's QelSetFailureActions step sets them."""
    config = service.find(WIX + "ServiceConfig")
    if config is None or config.get("DelayedAutoStart") != "yes":
        return []
    event = (EVENT_INSTALL if config.get("OnInstall") == "yes" else 0) | \
            (EVENT_REINSTALL if config.get("OnReinstall") == "yes" else 0)
    return [
        "INSERT INTO `MsiServiceConfig` (`MsiServiceConfig`, `Name`, `Event`, `ConfigType`, "
        "`Argument`, `Component_`) VALUES ('QelDelayedAutoStart', %s, %d, %d, '1', %s)"
        % (sql_text(service.get("Name")), event, DELAYED_AUTO_START_INFO, sql_text(EXE_FILE_KEY))]


SERVICE_CONFIG_TABLES = [
    "CREATE TABLE `MsiServiceConfig` (`MsiServiceConfig` CHAR(72) NOT NULL, "
    "`Name` CHAR(255) NOT NULL LOCALIZABLE, `Event` SHORT NOT NULL, `ConfigType` SHORT NOT NULL, "
    "`Argument` LONGCHAR, `Component_` CHAR(72) NOT NULL PRIMARY KEY `MsiServiceConfig`)",
    # Between InstallServices (5800) and StartServices (5900), where the action belongs.
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) "
    "VALUES ('MsiConfigureServices', 'VersionNT >= 600', 5850)",
]


def custom_action_types(msi):
    rows = run(["msiinfo", "export", msi, "CustomAction"]).stdout.splitlines()[3:]
    return {row.split("\t")[0]: int(row.split("\t")[1]) for row in rows if row.strip()}


def complete_tables(msi, exe_version, work):
    service = service_element()
    codepage = os.path.join(work, "_ForceCodepage.idt")
    with open(codepage, "w", newline="") as f:
        f.write("\r\n\r\n%d\t_ForceCodepage\r\n" % CODEPAGE)
    run(["msibuild", msi, "-i", codepage])
    error_control = 1 | (VITAL if service.get("Vital") == "yes" else 0)
    queries = [
        # wixl drops these three attributes of ServiceInstall.
        "UPDATE `ServiceInstall` SET `DisplayName` = %s, `Description` = %s, `ErrorControl` = %d "
        "WHERE `ServiceInstall` = %s" % (sql_text(service.get("DisplayName")),
                                         sql_text(service.get("Description")), error_control,
                                         sql_text(service.get("Id"))),
        # wixl leaves File.Version empty, and an unversioned file is never replaced by a newer one
        # on repair or upgrade by version.
        "UPDATE `File` SET `Version` = %s WHERE `File` = %s" % (sql_text(exe_version),
                                                                 sql_text(EXE_FILE_KEY)),
        # wixl writes an expandable registry value as a plain string: the table marks REG_EXPAND_SZ
        # with a leading "#%".
        "UPDATE `Registry` SET `Value` = %s WHERE `Name` = 'EventMessageFile'"
        % sql_text("#%[#" + EXE_FILE_KEY + "]"),
        # The source's key itself goes with the exe's component ("-": deleted with its values
        # when the component is removed), as the uninstall command removes it.
        "INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Component_`) "
        "VALUES ('QelEventSourceKey', 2, %s, '-', %s)" % (sql_text(EVENT_SOURCE_KEY),
                                                         sql_text(EXE_FILE_KEY)),
    ]
    # wixl drops the "$" of a component's action state ($Component=2) from a condition.
    for action, condition in action_conditions().items():
        queries.append("UPDATE `InstallExecuteSequence` SET `Condition` = %s WHERE `Action` = %s"
                       % (sql_text(condition), sql_text(action)))
    # wixl writes Execute="rollback" as an immediate action.
    types = custom_action_types(msi)
    for action in rollback_actions():
        queries.append("UPDATE `CustomAction` SET `Type` = %d WHERE `Action` = %s"
                       % (types[action] | IN_SCRIPT | ROLLBACK, sql_text(action)))
    # wixl leaves out an exe run from a directory.
    queries += directory_exe_rows()
    queries += SERVICE_CONFIG_TABLES + service_config_rows(service)
    # wixl cannot write PermissionEx.
    queries += [LOCK_PERMISSIONS_TABLE] + lock_permission_rows()
    for q in queries:
        run(["msibuild", msi, "-q", q])


# ---- signing ----

def signing_from_environment():
    pkcs12 = os.environ.get("QEL_SIGN_PKCS12")
    if not pkcs12:
        return None
    if not os.path.isfile(pkcs12):
        sys.exit("QEL_SIGN_PKCS12 names no file")
    password_file = os.environ.get("QEL_SIGN_PASSWORD_FILE")
    if password_file and not os.path.isfile(password_file):
        sys.exit("QEL_SIGN_PASSWORD_FILE names no file")
    return {"pkcs12": pkcs12, "password_file": password_file,
            "timestamp": os.environ.get("QEL_SIGN_TIMESTAMP_URL")}


def sign(signing, path):
    """Signs `path` in place with SHA-256, time-stamped when a server is given."""
    cmd = ["osslsigncode", "sign", "-pkcs12", signing["pkcs12"], "-h", "sha256",
           "-n", "qel-assistant-service"]
    if signing["password_file"]:
        cmd += ["-readpass", signing["password_file"]]
    if signing["timestamp"]:
        cmd += ["-ts", signing["timestamp"]]
    signed = path + ".signed"
    done = subprocess.run(cmd + ["-in", path, "-out", signed], capture_output=True, text=True)
    if done.returncode != 0:
        if os.path.exists(signed):
            os.remove(signed)
        # osslsigncode's own messages name files and servers, never the password.
        sys.exit("signing %s failed: %s" % (os.path.basename(path), done.stderr.strip()))
    os.replace(signed, path)


# ---- the build ----

def build(exe, version, out, force_failure):
    exe_version = file_version(exe)
    version = version or exe_version
    signing = signing_from_environment()
    if not signing:
        print("package: no certificate (QEL_SIGN_PKCS12 unset): the exe and the package stay unsigned")
    elif not signing["timestamp"]:
        print("package: no time-stamp server (QEL_SIGN_TIMESTAMP_URL unset): the signatures carry "
              "no time stamp and stop being valid when the certificate expires; sign a release "
              "with one")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="qel-package-") as work:
        # wixl finds the sources and the file next to the .wxs files.
        for name in SOURCES + POLICY_TEMPLATES:
            shutil.copy(os.path.join(INSTALLER, name), work)
        staged_exe = os.path.join(work, EXE_NAME)
        shutil.copy(exe, staged_exe)
        if signing:
            sign(signing, staged_exe)
        defines = {"ProductVersion": version, "ProductCode": product_code(version),
                   "QelNoServiceConfig": "1", "QelActionsInProduct": "1",
                   "QelNoLockPermissions": "1"}
        if force_failure:
            defines["QelForceFailure"] = "1"
        msi = os.path.join(work, "package.msi")
        cmd = ["wixl", "-a", "x86", "-o", msi]
        for key, value in defines.items():
            cmd += ["-D", "%s=%s" % (key, value)]
        run(cmd + ["package.wxs", "qel-assistant-service.wxs"], cwd=work)
        complete_tables(msi, exe_version, work)
        if signing:
            sign(signing, msi)
        shutil.move(msi, out)
        if signing and not force_failure:
            shutil.copy(staged_exe, os.path.join(os.path.dirname(out), EXE_NAME))
    print("package: %s (%s%s)" % (os.path.relpath(out, ROOT) if out.startswith(ROOT) else out,
                                 version, ", signed" if signing else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default=os.path.join(ROOT, "build", "win32", EXE_NAME))
    parser.add_argument("--version")
    parser.add_argument("--out")
    parser.add_argument("--force-failure", action="store_true")
    args = parser.parse_args()
    version = args.version or file_version(args.exe)
    check_version(version)
    out = args.out or os.path.join(ROOT, "build", "dist",
                                   "qel-assistant-service-%s-x86.msi" % version)
    build(args.exe, version, os.path.abspath(out), args.force_failure)


if __name__ == "__main__":
    main()
