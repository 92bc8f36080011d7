"""The per-user service: `agent --install` and `--uninstall` with recording stand-ins for
launchctl on the search path (its exact arguments, the property list read back with plistlib,
its exit status), the folder for the property list, and our launchctl stand-in mapping the job
onto a systemd user unit (with a recording systemctl, and with the real one where no user
instance answers)."""

import os
import plistlib
import pwd
import shutil
import subprocess

import pytest

from conftest import BUILD_DIR
from service_home import ServiceHome, UNIT_NAME, parse_command_line, unit_sections

AGENT = os.path.join(BUILD_DIR, "agent")
# Blanks, both quote characters, '&', markup, a backslash, '$' and '%': each has a meaning to
# a shell, to XML or to systemd's command lines.
ODD_NAME = "my \"odd\" home & <it's> \\ $HOME %h"
SETPRIV = shutil.which("setpriv")
NO_CAPABILITIES = (SETPRIV, "--inh-caps=-dac_override,-dac_read_search",
                   "--bounding-set=-dac_override,-dac_read_search")


def expected_job(executable):
    return {"Label": "com.vantrel.agent", "ProgramArguments": [executable, "--service"],
            "RunAtLoad": True, "KeepAlive": True, "ProcessType": "Interactive"}


def read_plist(path):
    with open(path, "rb") as f:
        return plistlib.load(f, fmt=plistlib.FMT_XML)


@pytest.mark.parametrize("home_name, status, rc, code", [
    ("home", 0, "0", 0),
    ("home", 1, "1", 1),
    (ODD_NAME, 0, "0", 0),
    # A status from a signal is reported above 128, as a shell would.
    ("home", -9, "137", 1),
])
def test_install_loads_the_job_from_its_property_list(tmp_path, home_name, status, rc, code):
    home = ServiceHome(tmp_path, home_name)
    if status >= 0:
        home.recorder("launchctl", status)
    else:
        home.recorder("launchctl")
        (home.bin / "launchctl").write_text(f"#!/bin/sh\nkill {status} $$\n")
    executable = home.place(home.home / "Applications", "agent")
    assert not home.launch_agents.exists()

    result = home.run("--install", program=executable)

    assert result.returncode == code, result.stdout + result.stderr
    assert f"[info] Installed LaunchAgent at {home.plist} (launchctl rc={rc})" in result.stdout
    failed = f"[error] Failed to load LaunchAgent {home.plist} (launchctl rc={rc})"
    assert (failed in result.stdout) == (code != 0), result.stdout
    if status >= 0:
        assert home.calls() == [{"program": "launchctl", "args": ["load", "-w", str(home.plist)]}]
    # The property list is in Apple's XML format, with the path resolved; it stays after a
    # failed load.
    text = home.plist.read_text()
    assert text.startswith('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE plist PUBLIC '
                           '"-//Apple//DTD PLIST 1.0//EN" '
                           '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n'
                           '<plist version="1.0">\n')
    assert read_plist(home.plist) == expected_job(executable)
    assert os.listdir(home.launch_agents) == [home.plist.name]


def test_install_without_systemctl_fails_to_load(tmp_path):
    home = ServiceHome(tmp_path)
    # No launchctl on the search path, none beside the executable, and no systemctl for the
    # stand-in that the agent runs in their place.
    executable = home.place(tmp_path / "alone", "agent")

    result = home.run("--install", program=executable)

    assert f"Installed LaunchAgent at {home.plist} (launchctl rc=-1)" in result.stdout
    assert f"[error] Failed to load LaunchAgent {home.plist} (launchctl rc=-1)" in result.stdout
    assert result.returncode == 1
    assert read_plist(home.plist) == expected_job(executable)


@pytest.mark.parametrize("blocker", ["read-only folder", "folder is a file"])
def test_unwritable_folder_fails_without_launchctl(tmp_path, blocker):
    home = ServiceHome(tmp_path)
    home.recorder("launchctl")
    wrapper = ()
    if blocker == "read-only folder":
        if SETPRIV is None and os.geteuid() == 0:
            pytest.skip("root without setpriv writes into any folder")
        home.launch_agents.mkdir(parents=True)
        home.launch_agents.chmod(0o555)
        wrapper = NO_CAPABILITIES if os.geteuid() == 0 else ()
    else:
        (home.home / "Library").write_text("not a folder")

    result = home.run("--install", wrapper=wrapper)

    assert result.returncode == 1
    assert f"[error] Failed to write LaunchAgent plist to {home.plist}" in result.stdout
    assert "Installed LaunchAgent" not in result.stdout
    assert home.calls() == []
    if blocker == "read-only folder":
        assert os.listdir(home.launch_agents) == []


def test_without_home_the_user_database_names_it(tmp_path):
    if os.geteuid() != 0 or SETPRIV is None:
        pytest.skip("needs root and setpriv to run as another user")
    nobody = pwd.getpwnam("nobody")
    if os.path.exists(nobody.pw_dir):
        pytest.skip(f"{nobody.pw_dir} exists: the install would write into it")
    home = ServiceHome(tmp_path)
    env = home.env()
    del env["HOME"]
    as_nobody = (SETPRIV, f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}",
                 "--clear-groups")

    result = home.run("--install", wrapper=as_nobody, env=env, cwd="/")

    plist = os.path.join(nobody.pw_dir, "Library", "LaunchAgents", "com.vantrel.agent.plist")
    assert f"Failed to write LaunchAgent plist to {plist}" in result.stdout, result.stderr
    assert result.returncode == 1


def test_install_twice_then_uninstall_twice(tmp_path):
    home = ServiceHome(tmp_path)
    home.recorder("launchctl")
    load = {"program": "launchctl", "args": ["load", "-w", str(home.plist)]}
    unload = {"program": "launchctl", "args": ["unload", "-w", str(home.plist)]}

    assert home.run("--install").returncode == 0
    first = home.plist.read_bytes()
    assert home.run("--install").returncode == 0
    assert home.plist.read_bytes() == first
    assert home.calls() == [load, load]

    # A failed unload is reported and leaves the property list for another try.
    home.recorder("launchctl", 3)
    result = home.run("--uninstall")
    assert result.returncode == 1
    assert f"[error] Failed to unload LaunchAgent {home.plist} (launchctl rc=3)" in result.stdout
    assert "Uninstalled LaunchAgent" not in result.stdout
    assert home.plist.read_bytes() == first
    home.recorder("launchctl", 0)
    for _ in range(2):  # the second time nothing is installed
        result = home.run("--uninstall")
        assert result.returncode == 0
        assert f"[info] Uninstalled LaunchAgent {home.plist}" in result.stdout
        assert not home.plist.exists()
    assert home.calls() == [load, load, unload, unload, unload]


# -- our launchctl stand-in: a systemd user unit ------------------------------------------------


def check_unit(home, command):
    text = home.unit.read_text()
    sections = unit_sections(text)
    service = sections["Service"]
    assert [parse_command_line(line) for line in service["ExecStart"]] == [command]
    assert service["Restart"] == ["always"]
    assert sections["Install"]["WantedBy"] == ["default.target"]
    assert sections["Unit"]["Description"] == ["com.vantrel.agent"]
    if shutil.which("systemd-analyze"):
        verify = subprocess.run(["systemd-analyze", "verify", str(home.unit)],
                                capture_output=True, text=True, env=home.env() |
                                {"PATH": os.environ["PATH"]}, timeout=60)
        assert verify.returncode == 0 and verify.stderr == "", verify.stderr


# systemd starts no program whose path holds a quote or a backslash: env starts it then.
@pytest.mark.parametrize("home_name, status, rc, through_env", [
    ("home", 0, "0", False),
    ("home", 4, "4", False),
    ("my $HOME & 100%h über", 0, "0", False),
    (ODD_NAME, 0, "0", True),
])
def test_stand_in_maps_the_job_onto_a_user_unit(tmp_path, home_name, status, rc, through_env):
    home = ServiceHome(tmp_path, home_name)
    home.recorder("systemctl", status)
    # The agent's own stand-in serves when the search path has no launchctl, from any folder.
    executable = home.place(home.home / "Apps & Tools", "agent")

    result = home.run("--install", program=executable)

    assert f"Installed LaunchAgent at {home.plist} (launchctl rc={rc})" in result.stdout
    assert result.returncode == (0 if status == 0 else 1)
    assert home.calls() == [{"program": "systemctl",
                             "args": ["--user", "enable", "--now", UNIT_NAME]}]
    check_unit(home, ["/usr/bin/env"] * through_env + [executable, "--service"])

    home.recorder("systemctl")
    assert home.run("--uninstall", program=executable).returncode == 0
    assert home.calls()[1:] == [{"program": "systemctl",
                                 "args": ["--user", "disable", "--now", UNIT_NAME]}]
    assert not home.unit.exists() and not home.plist.exists()


def test_stand_in_refuses_a_program_systemd_cannot_start(tmp_path):
    home = ServiceHome(tmp_path, 'a "b" = c')
    home.recorder("systemctl")
    executable = home.place(home.home, "agent")

    result = home.run("--install", program=executable)

    assert "(launchctl rc=1)" in result.stdout and result.returncode == 1
    assert "launchctl: systemd cannot start the program " + executable in result.stderr
    assert home.calls() == [] and not home.unit.exists()


def test_stand_in_exit_status(tmp_path):
    home = ServiceHome(tmp_path)
    home.recorder("systemctl")
    launchctl = os.path.join(BUILD_DIR, "launchctl")
    assert home.run("--install").returncode == 0
    plist = str(home.plist)

    # No systemctl to start: exit(-1).
    (home.bin / "systemctl").unlink()
    assert home.run("load", "-w", plist, program=launchctl).returncode == 255
    # Unloading a property list that is gone: the job is named after the file. A failed
    # unload leaves the unit, so that it can be tried again.
    home.recorder("systemctl", 5)
    home.plist.unlink()
    assert home.run("unload", "-w", plist, program=launchctl).returncode == 5
    assert home.calls()[-1]["args"] == ["--user", "disable", "--now", UNIT_NAME]
    assert home.unit.exists()
    home.recorder("systemctl", 0)
    assert home.run("unload", "-w", plist, program=launchctl).returncode == 0
    assert not home.unit.exists()
    # Without a unit there is nothing to unload.
    calls = len(home.calls())
    assert home.run("unload", "-w", plist, program=launchctl).returncode == 0
    assert len(home.calls()) == calls
    # Other command lines are refused without touching systemctl.
    calls = len(home.calls())
    for args in (["load", plist], ["start", "-w", plist], ["load", "-w"]):
        result = home.run(*args, program=launchctl)
        assert result.returncode == 64 and "usage" in result.stderr
    assert len(home.calls()) == calls


@pytest.mark.parametrize("status", [0, 1])
def test_uninstall_from_another_copy_unloads_the_job(tmp_path, status):
    """The copy that removes the service is not the one that installed it, and has no
    launchctl beside it: the job is unloaded all the same, or the failure reported."""
    home = ServiceHome(tmp_path)
    home.recorder("systemctl")
    installed = home.place(home.home / "Applications", "agent", "launchctl")
    assert home.run("--install", program=installed).returncode == 0
    other = home.place(tmp_path / "elsewhere", "agent")
    home.recorder("systemctl", status)

    result = home.run("--uninstall", program=other)

    assert home.calls() == [{"program": "systemctl", "args": ["--user", verb, "--now", UNIT_NAME]}
                            for verb in ("enable", "disable")]
    if status == 0:
        assert result.returncode == 0, result.stdout + result.stderr
        assert f"[info] Uninstalled LaunchAgent {home.plist}" in result.stdout
        assert not home.unit.exists() and not home.plist.exists()
    else:
        assert result.returncode == 1, result.stdout + result.stderr
        assert (f"[error] Failed to unload LaunchAgent {home.plist} (launchctl rc={status})"
                in result.stdout)
        assert "Uninstalled LaunchAgent" not in result.stdout
        assert home.unit.exists() and home.plist.exists()


def test_real_systemctl_without_a_user_instance(tmp_path):
    """As in CI: no user service manager answers, so the install reports a failure."""
    home = ServiceHome(tmp_path)
    systemctl = shutil.which("systemctl", path=os.environ.get("PATH"))
    if systemctl:
        os.symlink(systemctl, home.bin / "systemctl")

    result = home.run("--install")

    assert result.returncode == 1
    assert "(launchctl rc=0)" not in result.stdout
    assert "Installed LaunchAgent" in result.stdout
    assert home.unit.exists()
    check_unit(home, [os.path.realpath(AGENT), "--service"])

    # systemctl enables and disables without the user instance; only starting and stopping
    # need it. Removed from another copy, the job no longer starts at login, and the stop that
    # could not be made is reported.
    wants = home.unit.parent / "default.target.wants" / UNIT_NAME
    enabled = os.path.islink(wants)
    result = home.run("--uninstall", program=home.place(tmp_path / "elsewhere", "agent"))
    if enabled:
        assert not os.path.lexists(wants), "the job still starts at login"
    assert result.returncode == 1
    assert f"[error] Failed to unload LaunchAgent {home.plist}" in result.stdout
