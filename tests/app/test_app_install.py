"""The app as installed: its desktop entry and metainfo pass their validators, and it starts from
the entry's Exec line, in Spanish from its installed translation."""
import configparser
import os
import re
import shlex
import shutil
import subprocess
import sysconfig

import pytest

from app_desktop import BUILD, AppRun, Desktop, app_env, wait_for
from conftest import PAGES, make_root

APP_ID = "org.norvane.Quirel"


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    dest = tmp_path_factory.mktemp("dest")
    r = subprocess.run(["cmake", "--install", str(BUILD), "--component", "app"],
                       env=dict(os.environ, DESTDIR=str(dest)), capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    cache = {}
    with open(BUILD / "CMakeCache.txt") as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            cache[key.split(":")[0]] = value
    prefix = str(dest) + cache["CMAKE_INSTALL_PREFIX"]
    return {"dest": str(dest), "prefix": prefix,
            "python": str(dest) + cache.get("QUIREL_PYTHON_DIR", sysconfig.get_paths()["purelib"]),
            "localedir": installed_localedir(str(dest) + cache.get(
                "QUIREL_PYTHON_DIR", sysconfig.get_paths()["purelib"]))}


def installed_localedir(python_dir):
    """The translations' folder that the installed package was given."""
    scope = {}
    with open(os.path.join(python_dir, "quirel", "_installed.py")) as f:
        exec(f.read(), scope)  # noqa: S102 - our own one-line file
    return scope["LOCALEDIR"]


def test_desktop_files_are_valid(installed):
    share = os.path.join(installed["prefix"], "share")
    entry = os.path.join(share, "applications", APP_ID + ".desktop")
    metainfo = os.path.join(share, "metainfo", APP_ID + ".metainfo.xml")
    assert os.path.isfile(os.path.join(share, "icons/hicolor/scalable/apps", APP_ID + ".svg"))
    assert os.path.isfile(os.path.join(share, "locale/es/LC_MESSAGES/quirel.mo"))
    r = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
    assert r.returncode == 0 and not r.stdout.strip(), r.stdout + r.stderr
    r = subprocess.run(["appstreamcli", "validate", "--no-net", metainfo], capture_output=True,
                       text=True)
    assert r.returncode == 0, r.stdout + r.stderr


def test_the_app_starts_from_its_desktop_entry(installed, tmp_path):
    photo = PAGES / "d08_dr_ch1_bigprint.jpg"
    if not photo.exists():
        pytest.skip("shared page photos not found")
    entry = configparser.ConfigParser(interpolation=None)
    entry.read(os.path.join(installed["prefix"], "share/applications", APP_ID + ".desktop"))
    command = [str(photo) if arg == "%F" else arg
               for arg in shlex.split(entry["Desktop Entry"]["Exec"])]
    d = Desktop()
    root = make_root()
    try:
        env = app_env(d, root, language="es")
        # The installed translation, where the installed package says it is (under DESTDIR).
        env["QUIREL_LOCALEDIR"] = installed["dest"] + installed["localedir"]
        env.update({"PATH": os.path.join(installed["prefix"], "bin") + os.pathsep +
                            env["PATH"],
                    "PYTHONPATH": installed["python"] + os.pathsep + str(BUILD / "libQuirelPhone"),
                    "XDG_CACHE_HOME": str(tmp_path / "cache")})
        app = AppRun(d, env, [], command=[shutil.which(command[0], path=env["PATH"]),
                                          *command[1:]])
        try:
            # Reading the photo it was given, in Spanish.
            labels = wait_for(lambda: (lambda t: t if any(
                re.fullmatch(r"frase [1-9]\d* de ~?\d+, página 1", x or "") for x in t) else None)(
                app.ask("labels") or []), "the page being read", patience=300, every=0.5)
            assert "Frase actual" in labels
            assert "Tomar foto" in (app.ask("buttons") or [])
        finally:
            app.close()
    finally:
        d.close()
        shutil.rmtree(root, ignore_errors=True)


def test_without_a_display_it_says_so(installed):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update({"PYTHONPATH": installed["python"] + os.pathsep + str(BUILD / "libQuirelPhone"),
                "LANGUAGE": "en"})
    quirel = os.path.join(installed["prefix"], "bin", "quirel")
    started = subprocess.run([quirel], env=env, capture_output=True, text=True, timeout=60)
    assert started.returncode == 1 and "no display" in started.stderr, started.stderr
    assert "Traceback" not in started.stderr
    helped = subprocess.run([quirel, "--help"], env=env, capture_output=True, text=True,
                            timeout=60)
    assert helped.returncode == 0 and "quirel [OPTION" in helped.stdout, helped.stdout + helped.stderr
