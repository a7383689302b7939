"""The Windows Installer package as built: its tables (read back with msiinfo) and its signing
(checked with osslsigncode against a throw-away root). Needs no Wine."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from lib.msi import (SHIPPED_EXE, UPGRADE_CODE, VERSION, build_package, definition,
                     fixed_versions, shipped_package, summary, table)
from lib.product import ROOT, SERVICE_NAME
from lib.signing import TestPki

# msidbCustomActionType bits (Custom Action Return Processing Options, Custom Action In-Script
# Execution Options): the basic type is the low six bits.
IN_SCRIPT, ROLLBACK, COMMIT, NO_IMPERSONATE, CONTINUE = 0x400, 0x100, 0x200, 0x800, 0x40
BASIC_TYPE = 0x3F
# Custom Action Type 34: msidbCustomActionTypeExe + msidbCustomActionTypeDirectory, an exe named by
# its full path in Target, run in the folder of the Directory row named in Source.
EXE_IN_DIRECTORY = 34
# RegLocator Type: msidbLocatorTypeRawValue, and the bit that selects the 64-bit registry view.
RAW_VALUE, LOCATOR_64BIT = 2, 0x10
# msidbServiceControlEvent bits
START_ON_INSTALL, STOP_ON_INSTALL, STOP_ON_UNINSTALL, DELETE_ON_UNINSTALL = 1, 2, 32, 128


# Windows Installer's own definitions of the tables this package writes by hand or adds rows to,
# as the Windows Installer database reference gives them: (column, type, key, nullable), in
# column order. Windows Installer reads these tables by these names.
DOCUMENTED_TABLES = {
    "MsiLockPermissionsEx": [
        ("MsiLockPermissionsEx", "Text", True, False), ("LockObject", "Identifier", False, False),
        ("Table", "Text", False, False), ("SDDLText", "FormattedSDDLText", False, False),
        ("Condition", "Condition", False, True)],
    "MsiServiceConfig": [
        ("MsiServiceConfig", "Identifier", True, False), ("Name", "Formatted", False, False),
        ("Event", "Integer", False, False), ("ConfigType", "Integer", False, False),
        ("Argument", "Formatted", False, True), ("Component_", "Identifier", False, False)],
    "CustomAction": [
        ("Action", "Identifier", True, False), ("Type", "Integer", False, False),
        ("Source", "CustomSource", False, True), ("Target", "Formatted", False, True),
        ("ExtendedType", "DoubleInteger", False, True)],
    "InstallExecuteSequence": [
        ("Action", "Identifier", True, False), ("Condition", "Condition", False, True),
        ("Sequence", "Integer", False, True)],
    "Registry": [
        ("Registry", "Identifier", True, False), ("Root", "Integer", False, False),
        ("Key", "RegPath", False, False), ("Name", "Formatted", False, True),
        ("Value", "Formatted", False, True), ("Component_", "Identifier", False, False)],
    "Directory": [
        ("Directory", "Identifier", True, False), ("Directory_Parent", "Identifier", False, True),
        ("DefaultDir", "DefaultDir", False, False)],
    "AppSearch": [
        ("Property", "Identifier", True, False), ("Signature_", "Identifier", True, False)],
    "RegLocator": [
        ("Signature_", "Identifier", True, False), ("Root", "Integer", False, False),
        ("Key", "RegPath", False, False), ("Name", "Formatted", False, True),
        ("Type", "Integer", False, True)],
    "LaunchCondition": [
        ("Condition", "Condition", True, False), ("Description", "Formatted", False, False)],
}
# Column Data Types: Integer is a two-byte integer, DoubleInteger a four-byte one; every other
# type above is stored as a string.
STORED_AS = {"Integer": "i2", "DoubleInteger": "i4"}


def differences(msi, name, documented):
    """How table `name` of `msi` departs from its documented definition, one text per departure;
    [] when it matches."""
    found = definition(msi, name)
    if found is None:
        return ["%s: no such table" % name]
    if [column for column, *_ in found] != [column for column, *_ in documented]:
        return ["%s: columns %s, documented %s" % (name, [c for c, *_ in found],
                                                   [c for c, *_ in documented])]
    departures = []
    for (column, code, key), (_, kind, doc_key, doc_nullable) in zip(found, documented):
        stored = "i" + code[1:] if code[0] in "iI" else "s"
        if stored != STORED_AS.get(kind, "s"):
            departures.append("%s.%s: stored as %s, documented %s" % (name, column, code, kind))
        if code[0].isupper() != doc_nullable:
            departures.append("%s.%s: nullable %s, documented %s"
                              % (name, column, code[0].isupper(), doc_nullable))
        if key != doc_key:
            departures.append("%s.%s: key %s, documented %s" % (name, column, key, doc_key))
    return departures


def by(rows, column):
    return {row[column]: row for row in rows}


def sequence(msi):
    return {row["Action"]: (int(row["Sequence"]), row["Condition"])
            for row in table(msi, "InstallExecuteSequence")}


class PackageTablesTest(unittest.TestCase):
    """The shipped package (build/dist), built from the i686 product when not built yet."""

    @classmethod
    def setUpClass(cls):
        cls.msi = shipped_package()
        if not os.path.exists(cls.msi):
            done = build_package(SHIPPED_EXE, cls.msi)
            assert done.returncode == 0, done.stdout + done.stderr
        cls.tmp = tempfile.mkdtemp(prefix="qel-msi-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.later = os.path.join(cls.tmp, "later.msi")
        done = build_package(SHIPPED_EXE, cls.later, version="1.1.1.0")
        assert done.returncode == 0, done.stdout + done.stderr

    def test_per_machine_x86_package_with_one_product_code_per_version(self):
        props = by(table(self.msi, "Property"), "Property")
        later = by(table(self.later, "Property"), "Property")
        self.assertEqual(props["ALLUSERS"]["Value"], "1")
        self.assertEqual(props["ProductVersion"]["Value"], VERSION)
        self.assertEqual(later["ProductVersion"]["Value"], "1.1.1.0")
        self.assertEqual(props["UpgradeCode"]["Value"].upper(), UPGRADE_CODE)
        self.assertEqual(later["UpgradeCode"]["Value"].upper(), UPGRADE_CODE)
        self.assertNotEqual(props["ProductCode"]["Value"], later["ProductCode"]["Value"])
        info = summary(self.msi)
        self.assertEqual(info["Template"], "Intel;1033")
        # Word count bit 3 would mark a per-user package that needs no elevation.
        self.assertEqual(int(info["Source"].split()[0]) & 8, 0)
        # The install folder: public (upper case), under Program Files by default.
        dirs = by(table(self.msi, "Directory"), "Directory")
        self.assertEqual(dirs["INSTALLFOLDER"]["Directory_Parent"], "ProgramFilesFolder")
        self.assertEqual(dirs["INSTALLFOLDER"]["DefaultDir"], "qel-assistant")

    def test_the_exe_is_the_versioned_key_file_of_the_service_component(self):
        files = by(table(self.msi, "File"), "File")
        exe = files["QelAssistantServiceExe"]
        self.assertEqual(exe["FileName"], "qel-assistant-service.exe")
        self.assertEqual(exe["Version"], VERSION)
        self.assertEqual(exe["FileSize"], str(os.path.getsize(SHIPPED_EXE)))
        comp = by(table(self.msi, "Component"), "Component")[exe["Component_"]]
        self.assertEqual((comp["KeyPath"], comp["Directory_"]), ("QelAssistantServiceExe", "INSTALLFOLDER"))
        # The later test build carries the same product file version: only the package moves.
        self.assertEqual(by(table(self.later, "File"), "File")["QelAssistantServiceExe"]["Version"],
                         VERSION)

    def test_service_rows_match_the_install_command(self):
        install_cpp = open(os.path.join(ROOT, "src", "service", "install.cpp"), encoding="utf-8").read()
        [svc] = table(self.msi, "ServiceInstall")
        self.assertEqual(svc["Name"], SERVICE_NAME)
        # The display name and description are the ones the install command writes.
        self.assertIn('"%s"' % svc["DisplayName"], install_cpp)
        self.assertIn('"%s"' % svc["Description"], install_cpp)
        self.assertEqual(svc["DisplayName"], "柯贝泽服务")
        self.assertEqual(int(svc["ServiceType"]), 0x10)
        self.assertEqual(int(svc["StartType"]), 2)
        self.assertEqual(int(svc["ErrorControl"]), 0x8000 | 1)  # normal, vital to the install
        self.assertEqual((svc["StartName"], svc["Password"], svc["Arguments"], svc["Dependencies"]),
                         ("", "", "", ""))
        self.assertEqual(svc["Component_"], "QelAssistantServiceExe")

        [ctl] = table(self.msi, "ServiceControl")
        self.assertEqual(ctl["Name"], SERVICE_NAME)
        self.assertEqual(int(ctl["Event"]),
                         START_ON_INSTALL | STOP_ON_INSTALL | STOP_ON_UNINSTALL | DELETE_ON_UNINSTALL)
        self.assertEqual(ctl["Wait"], "1")

        [delayed] = table(self.msi, "MsiServiceConfig")
        self.assertEqual((delayed["Name"], delayed["ConfigType"], delayed["Argument"]),
                         (SERVICE_NAME, "3", "1"))
        self.assertEqual(int(delayed["Event"]), 1 | 4)  # install and reinstall
        # Windows Installer does not reliably apply this table's rows; a step sets them instead.
        self.assertEqual(definition(self.msi, "MsiServiceConfigFailureActions"), None)

        seq = sequence(self.msi)
        self.assertLess(seq["InstallServices"][0], seq["MsiConfigureServices"][0])
        self.assertLess(seq["MsiConfigureServices"][0], seq["StartServices"][0])

    def test_event_source_and_policy_template_come_with_the_package(self):
        # The source's key as the install command writes it (REG_EXPAND_SZ message file naming the
        # installed exe, three event types), removed whole with the exe's component.
        rows = {row["Name"]: row for row in table(self.msi, "Registry")
                if row["Key"].endswith("\\EventLog\\Application\\" + SERVICE_NAME)}
        self.assertEqual(sorted(rows), ["-", "EventMessageFile", "TypesSupported"])
        for row in rows.values():
            self.assertEqual((row["Root"], row["Component_"]), ("2", "QelAssistantServiceExe"))
            self.assertTrue(row["Key"].startswith("SYSTEM\\CurrentControlSet\\Services\\"))
        self.assertEqual(rows["EventMessageFile"]["Value"], "#%[#QelAssistantServiceExe]")
        self.assertEqual(rows["TypesSupported"]["Value"], "#7")
        self.assertEqual(rows["-"]["Value"], "")
        # The Group Policy template, beside the exe for administrators to copy.
        files = by(table(self.msi, "File"), "FileName")
        dirs = by(table(self.msi, "Directory"), "Directory")
        comps = by(table(self.msi, "Component"), "Component")
        where = {name: comps[files[name]["Component_"]]["Directory_"]
                 for name in ("qel-assistant.admx", "qel-assistant.adml")}
        self.assertEqual(dirs[where["qel-assistant.admx"]]["Directory_Parent"], "INSTALLFOLDER")
        self.assertEqual(dirs[where["qel-assistant.adml"]]["DefaultDir"], "en-US")

    def test_removal_stops_the_service_through_the_exe_before_its_file_goes(self):
        actions = by(table(self.msi, "CustomAction"), "Action")
        seq = sequence(self.msi)
        stop, rollback = actions["QelStopService"], actions["QelStartServiceRollback"]
        self.assertEqual((stop["Source"], stop["Target"]), ("QelAssistantServiceExe", "--stop"))
        self.assertEqual(int(stop["Type"]) & 0x3F, 18)  # an exe from the File table
        self.assertEqual(int(stop["Type"]) & (IN_SCRIPT | NO_IMPERSONATE | ROLLBACK | CONTINUE),
                         IN_SCRIPT | NO_IMPERSONATE)
        self.assertEqual((rollback["Source"], rollback["Target"]), ("QelAssistantServiceExe", "--start"))
        self.assertEqual(int(rollback["Type"]) & (IN_SCRIPT | NO_IMPERSONATE | ROLLBACK | CONTINUE),
                         IN_SCRIPT | NO_IMPERSONATE | ROLLBACK | CONTINUE)
        # Only when the exe's component is being removed (action state absent), not whenever a
        # product goes: its file is what must not be in use.
        for action in ("QelStartServiceRollback", "QelStopService"):
            self.assertEqual(seq[action][1], "$QelAssistantServiceExe=2")
        order = ["InstallInitialize", "QelStartServiceRollback", "QelStopService", "StopServices",
                 "DeleteServices", "RemoveFiles", "InstallFiles", "InstallServices",
                 "QelStopServiceRollback", "StartServices", "InstallFinalize"]
        self.assertEqual(sorted(order, key=lambda a: seq[a][0]), order)
        # A failed install's rollback stops the started service, waiting, before its file goes.
        stop_back = actions["QelStopServiceRollback"]
        self.assertEqual((stop_back["Source"], stop_back["Target"]), ("QelAssistantServiceExe", "--stop"))
        self.assertEqual(int(stop_back["Type"]) & (IN_SCRIPT | NO_IMPERSONATE | ROLLBACK | CONTINUE),
                         IN_SCRIPT | NO_IMPERSONATE | ROLLBACK | CONTINUE)
        self.assertEqual(seq["QelStopServiceRollback"][1], 'NOT REMOVE~="ALL"')
        self.assertNotIn("QelForcedFailure", actions)

    def test_older_versions_are_removed_first_and_newer_ones_refuse_the_package(self):
        rows = table(self.msi, "Upgrade")
        self.assertEqual({r["UpgradeCode"].upper() for r in rows}, {UPGRADE_CODE})
        upgrade = [r for r in rows if r["VersionMax"] == VERSION]
        downgrade = [r for r in rows if r["VersionMin"] == VERSION]
        self.assertEqual(len(upgrade), 1)
        self.assertEqual(len(downgrade), 1)
        # Older: below this version, found and removed (no "only detect" bit 2, max exclusive).
        self.assertEqual(int(upgrade[0]["Attributes"]) & (2 | 0x200), 0)
        # Newer: above this version, only detected; the launch condition then refuses.
        self.assertEqual(int(downgrade[0]["Attributes"]) & (2 | 0x100), 2)
        props = by(table(self.msi, "Property"), "Property")
        secure = props["SecureCustomProperties"]["Value"].split(";")
        self.assertIn(upgrade[0]["ActionProperty"], secure)
        self.assertIn(downgrade[0]["ActionProperty"], secure)
        conditions = by(table(self.msi, "LaunchCondition"), "Condition")
        refusal = conditions["NOT " + downgrade[0]["ActionProperty"]]["Description"]
        self.assertIn("newer version", refusal)
        seq = sequence(self.msi)
        self.assertLess(seq["FindRelatedProducts"][0], seq["LaunchConditions"][0])
        # Inside the transaction, before anything of this version is written.
        self.assertLess(seq["InstallInitialize"][0], seq["RemoveExistingProducts"][0])
        self.assertLess(seq["RemoveExistingProducts"][0], seq["ProcessComponents"][0])

    def test_folders_get_a_protected_access_list_for_system_and_administrators(self):
        # Protected (nothing inherited from the drive's root), inheritable to what the folder
        # holds: SYSTEM and Administrators full control, Users read and execute, no one else.
        sddl = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
        rows = by(table(self.msi, "MsiLockPermissionsEx"), "LockObject")
        folders = ["INSTALLFOLDER", "PolicyDefinitionsFolder", "PolicyDefinitionsEnUsFolder"]
        self.assertEqual(sorted(rows), sorted(folders))
        created = {row["Directory_"]: row["Component_"] for row in table(self.msi, "CreateFolder")}
        comps = by(table(self.msi, "Component"), "Component")
        for folder in folders:
            with self.subTest(folder=folder):
                self.assertEqual((rows[folder]["Table"], rows[folder]["SDDLText"],
                                  rows[folder]["Condition"]), ("CreateFolder", sddl, ""))
                # Locked through a CreateFolder row of a component installed in that folder.
                self.assertEqual(comps[created[folder]]["Directory_"], folder)
        self.assertEqual(created["INSTALLFOLDER"], "QelAssistantServiceExe")
        # Applied by CreateFolders, before any file is written into the folders.
        seq = sequence(self.msi)
        self.assertLess(seq["CreateFolders"][0], seq["InstallFiles"][0])

    def test_hand_written_tables_match_their_documented_definitions(self):
        for name, documented in DOCUMENTED_TABLES.items():
            with self.subTest(table=name):
                self.assertEqual(differences(self.msi, name, documented), [])

    def test_a_misnamed_or_mistyped_column_departs_from_the_documented_definition(self):
        # The check itself, on small databases: the permission table as an earlier build wrote
        # it (SDDL for SDDLText), and with a wrong nullability, key or storage type.
        cases = [
            ("misnamed", "`SDDL` LONGCHAR NOT NULL, `Condition` CHAR(255) "
                         "PRIMARY KEY `MsiLockPermissionsEx`", ["columns"]),
            ("not nullable", "`SDDLText` LONGCHAR NOT NULL, `Condition` CHAR(255) NOT NULL "
                             "PRIMARY KEY `MsiLockPermissionsEx`", ["Condition: nullable"]),
            ("key too wide", "`SDDLText` LONGCHAR NOT NULL, `Condition` CHAR(255) "
                             "PRIMARY KEY `MsiLockPermissionsEx`, `LockObject`", ["LockObject: key"]),
            ("integer for text", "`SDDLText` SHORT NOT NULL, `Condition` CHAR(255) "
                                 "PRIMARY KEY `MsiLockPermissionsEx`", ["SDDLText: stored as"]),
        ]
        for label, rest, expected in cases:
            with self.subTest(case=label):
                db = os.path.join(self.tmp, "definition-%s.msi" % label.replace(" ", "-"))
                subprocess.run(["msibuild", db, "-q",
                                "CREATE TABLE `MsiLockPermissionsEx` (`MsiLockPermissionsEx` "
                                "CHAR(72) NOT NULL, `LockObject` CHAR(72) NOT NULL, `Table` "
                                "CHAR(32) NOT NULL, " + rest + ")"], check=True, timeout=60)
                found = differences(db, "MsiLockPermissionsEx",
                                    DOCUMENTED_TABLES["MsiLockPermissionsEx"])
                self.assertEqual(len(found), len(expected), found)
                for text in expected:
                    self.assertTrue(any(text in line for line in found), (text, found))

    def test_failure_actions_are_set_by_sc_after_the_service_is_installed(self):
        action = by(table(self.msi, "CustomAction"), "Action")["QelSetFailureActions"]
        kind = int(action["Type"])
        self.assertEqual(kind & BASIC_TYPE, EXE_IN_DIRECTORY)
        # Deferred, in the system's context, its exit code logged and ignored; no rollback or
        # commit step.
        self.assertEqual(kind & (IN_SCRIPT | NO_IMPERSONATE | ROLLBACK | COMMIT | CONTINUE),
                         IN_SCRIPT | NO_IMPERSONATE | CONTINUE)
        # The exact settings of the install command (restart after 30 s, 2 min, 1 min; the
        # count reset after a day), for the service the package registers.
        commands = open(os.path.join(ROOT, "src", "service", "commands.hpp"),
                        encoding="utf-8").read()
        delays = re.findall(r"\{1, (\d+)\}", commands[commands.index("kServiceFailureActions"):])[:3]
        reset = re.search(r"kServiceFailureResetSeconds = (\d+);", commands).group(1)
        self.assertEqual((delays, reset), (["30000", "120000", "60000"], "86400"))
        self.assertEqual(action["Target"],
                         '"[SystemFolder]sc.exe" failure %s reset= %s actions= '
                         "restart/%s/restart/%s/restart/%s" % (SERVICE_NAME, reset, *delays))
        # No property in the command line but the installer's own system folder (quoted: a
        # path may hold spaces); sc.exe runs in that folder too.
        self.assertEqual(re.findall(r"\[[^\]]*\]", action["Target"]), ["[SystemFolder]"])
        self.assertEqual(action["Source"], "SystemFolder")
        self.assertEqual(by(table(self.msi, "Directory"), "Directory")["SystemFolder"]
                         ["Directory_Parent"], "TARGETDIR")
        props = by(table(self.msi, "Property"), "Property")
        self.assertNotIn("SystemFolder", props)
        # On install, upgrade and repair (the exe's component being installed), not on removal;
        # after the service is created and configured, before it is started.
        seq = sequence(self.msi)
        self.assertEqual(seq["QelSetFailureActions"][1], "$QelAssistantServiceExe=3")
        order = ["InstallInitialize", "InstallServices", "MsiConfigureServices",
                 "QelSetFailureActions", "StartServices", "InstallFinalize"]
        self.assertEqual(sorted(order, key=lambda a: seq[a][0]), order)

    def test_windows_builds_before_1607_are_refused(self):
        # VersionNT and WindowsBuild do not tell Windows 10 releases apart: the build number
        # is read from the registry (a REG_SZ, set as it is; the 32-bit view, which a 32-bit
        # package reads by default, holds it too).
        [search] = table(self.msi, "AppSearch")
        self.assertEqual(search["Property"], "QELWINDOWSBUILD")
        locator = by(table(self.msi, "RegLocator"), "Signature_")[search["Signature_"]]
        self.assertEqual((locator["Root"], locator["Key"], locator["Name"]),
                         ("2", "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                          "CurrentBuildNumber"))
        self.assertEqual(int(locator["Type"]) & ~LOCATOR_64BIT, RAW_VALUE)
        # A raw value, not a file search (a Signature row would make it one); no default that
        # would stand when the value is missing.
        self.assertNotIn(search["Signature_"], by(table(self.msi, "Signature"), "Signature"))
        self.assertNotIn("QELWINDOWSBUILD", by(table(self.msi, "Property"), "Property"))
        conditions = by(table(self.msi, "LaunchCondition"), "Condition")
        self.assertEqual(conditions["Installed OR QELWINDOWSBUILD >= 14393"]["Description"],
                         "qel-assistant-service needs Windows 10 version 1607 (build 14393), "
                         "Windows Server 2016 or later.")
        for name in ("InstallExecuteSequence", "InstallUISequence"):
            with self.subTest(sequence=name):
                seq = {row["Action"]: int(row["Sequence"]) for row in table(self.msi, name)}
                self.assertLess(seq["AppSearch"], seq["LaunchConditions"])

    def test_a_version_whose_fourth_field_is_not_zero_is_refused(self):
        # Windows Installer ignores the fourth field: 1.1.0.1 over 1.1.0.0 would be neither an
        # upgrade nor a downgrade, and both products would stay installed around one service.
        for version in ["1.1.0.1", "1.1.1.65535"]:
            with self.subTest(version=version):
                out = os.path.join(self.tmp, "fourth-field.msi")
                done = build_package(SHIPPED_EXE, out, version=version)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn("ignores the fourth field", done.stderr)
                self.assertFalse(os.path.exists(out))

    def test_a_version_windows_installer_cannot_order_is_refused(self):
        for version in ["1.2", "1.1.0", "256.0.0.0", "1.1.65536.0", "1.1.x.0", "1.1.0.0.0"]:
            with self.subTest(version=version):
                out = os.path.join(self.tmp, "bad-version.msi")
                done = build_package(SHIPPED_EXE, out, version=version)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn("is not a.b.c.d", done.stderr)
                self.assertFalse(os.path.exists(out))

    def test_forced_failure_build_fails_after_the_service_started(self):
        failing = os.path.join(self.tmp, "failing.msi")
        done = build_package(SHIPPED_EXE, failing, force_failure=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        action = by(table(failing, "CustomAction"), "Action")["QelForcedFailure"]
        self.assertEqual(int(action["Type"]) & (IN_SCRIPT | CONTINUE), IN_SCRIPT)
        seq = sequence(failing)
        self.assertLess(seq["StartServices"][0], seq["QelForcedFailure"][0])
        self.assertLess(seq["QelForcedFailure"][0], seq["InstallFinalize"][0])


class SigningTest(unittest.TestCase):
    """Signed builds from the i686 product with a throw-away root and time-stamp server."""

    @classmethod
    def setUpClass(cls):
        cls.pki = TestPki()
        cls.addClassCleanup(cls.pki.close)
        cls.timestamp_url = cls.pki.start_timestamp_server()
        cls.tmp = tempfile.mkdtemp(prefix="qel-signed-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.msi = os.path.join(cls.tmp, "signed", "qel-assistant-service-%s-x86.msi" % VERSION)
        cls.exe = os.path.join(cls.tmp, "signed", "qel-assistant-service.exe")
        cls.build = build_package(SHIPPED_EXE, cls.msi, env=cls.pki.sign_env(cls.timestamp_url))
        assert cls.build.returncode == 0, cls.build.stdout + cls.build.stderr

    def test_signed_exe_and_package_verify_against_the_test_root_with_a_time_stamp(self):
        for path in (self.exe, self.msi):
            with self.subTest(file=os.path.basename(path)):
                r = self.pki.verify(path)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("Signature verification: ok", r.stdout)
                self.assertIn("Timestamp Server Signature verification: ok", r.stdout)
                self.assertIn("/CN=qel test signer", r.stdout)
        # The password and the key never reach the build's output.
        self.assertNotIn(self.pki.password, self.build.stdout + self.build.stderr)
        self.assertIn("signed", self.build.stdout)
        self.assertNotIn("unsigned", self.build.stdout)

    def test_signing_keeps_the_version_resource_and_the_packaged_exe_is_the_signed_one(self):
        with open(SHIPPED_EXE, "rb") as f:
            unsigned = f.read()
        with open(self.exe, "rb") as f:
            signed = f.read()
        self.assertEqual(fixed_versions(signed), fixed_versions(unsigned))
        self.assertEqual(fixed_versions(signed)[0], (1, 1, 0, 0))
        self.assertGreater(len(signed), len(unsigned))
        self.assertEqual(by(table(self.msi, "File"), "File")["QelAssistantServiceExe"]["FileSize"],
                         str(len(signed)))
        # The exe inside the package is the signed one: extract the cabinet and compare.
        out = os.path.join(self.tmp, "extract")
        os.makedirs(out, exist_ok=True)
        subprocess.run(["msiextract", "-C", out, self.msi], check=True, capture_output=True, timeout=120)
        found = [os.path.join(d, n) for d, _, names in os.walk(out) for n in names
                 if n.lower() == "qel-assistant-service.exe"]
        self.assertEqual(len(found), 1)
        with open(found[0], "rb") as f:
            self.assertEqual(f.read(), signed)

    def test_one_changed_byte_fails_verification(self):
        # A byte of the exe's code, and a byte of the package's summary text (hashed with the
        # rest of the package's streams).
        with open(self.exe, "rb") as f:
            exe = f.read()
        with open(self.msi, "rb") as f:
            msi = f.read()
        cases = [("exe", self.exe, exe, 0x1000),
                 ("msi", self.msi, msi, msi.index(b"qel-assistant local detection service"))]
        for name, original, data, offset in cases:
            with self.subTest(file=name):
                changed = os.path.join(self.tmp, "changed-" + os.path.basename(original))
                with open(changed, "wb") as f:
                    f.write(data[:offset] + bytes([data[offset] ^ 0x01]) + data[offset + 1:])
                r = self.pki.verify(changed)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertNotIn("Signature verification: ok", r.stdout)

    def test_without_a_certificate_the_build_stays_unsigned_and_says_so_once(self):
        out = os.path.join(self.tmp, "plain", "p.msi")
        done = build_package(SHIPPED_EXE, out)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(re.findall("no certificate", done.stdout + done.stderr)), 1, done.stdout)
        self.assertEqual(len(re.findall("unsigned", done.stdout + done.stderr)), 1, done.stdout)
        r = self.pki.verify(out)
        self.assertNotEqual(r.returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(out), "qel-assistant-service.exe")))

    def test_a_signature_without_a_time_stamp_is_said_to_expire_with_the_certificate(self):
        out = os.path.join(self.tmp, "no-time-stamp", "p.msi")
        done = build_package(SHIPPED_EXE, out, env=self.pki.sign_env())
        self.assertEqual(done.returncode, 0, done.stderr)
        said = done.stdout + done.stderr
        self.assertEqual(len(re.findall("no time-stamp server", said)), 1, said)
        self.assertIn("stop being valid when the certificate expires", said)
        self.assertNotIn("no time-stamp server", self.build.stdout + self.build.stderr)

    def test_a_wrong_password_fails_the_build_without_printing_it(self):
        wrong = os.path.join(self.tmp, "wrong-password.txt")
        with open(wrong, "w") as f:
            f.write("not-the-password-" + os.urandom(4).hex())
        env = dict(self.pki.sign_env(), QEL_SIGN_PASSWORD_FILE=wrong)
        out = os.path.join(self.tmp, "wrong", "p.msi")
        done = build_package(SHIPPED_EXE, out, env=env)
        self.assertNotEqual(done.returncode, 0)
        self.assertFalse(os.path.exists(out))
        self.assertNotIn(open(wrong).read(), done.stdout + done.stderr)
