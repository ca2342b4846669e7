"""Rasterfiles as the desktop types them, with our MIME package
(plugins/gdk-pixbuf/sunras.xml) in a private data folder: GIO and xdg-mime
type rasterfiles by their magic number whatever their name (.ras, which is
another format's extension, and .rs, which is Rust's, included) and leave
Rust sources and other .ras files alone; tumbler, the thumbnail service
file managers ask by MIME type, makes thumbnails of them through the
loader, on a session bus of the test's own.

Run by CTest (plugins.mime) with SUNRAS_BIN, SUNRAS_MIME_PACKAGE and
GDK_PIXBUF_MODULE_FILE (the build tree's loader cache)."""
import hashlib
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
from plugin_kit import csunras, host_module  # noqa: E402

TUMBLERD = Path("/usr/lib/x86_64-linux-gnu/tumbler-1/tumblerd")


def need(program):
    path = shutil.which(program) or (str(program) if Path(program).is_file() else None)
    if path is None:
        if os.environ.get("CI"):
            pytest.fail(f"{program} is missing")
        pytest.skip(f"{program} is not installed")
    return path


@pytest.fixture(scope="module")
def desktop(tmp_path_factory):
    """An environment whose MIME database holds our package beside the
    system's, with a thumbnail cache of its own, and files to type."""
    root = tmp_path_factory.mktemp("desktop")
    data = root / "data"
    (data / "mime/packages").mkdir(parents=True)
    shutil.copy(os.environ["SUNRAS_MIME_PACKAGE"], data / "mime/packages/sunras.xml")
    subprocess.run([need("update-mime-database"), str(data / "mime")], check=True)
    env = dict(os.environ, XDG_DATA_HOME=str(data), XDG_CACHE_HOME=str(root / "cache"),
               XDG_CONFIG_HOME=str(root / "config"), XDG_DATA_DIRS="/usr/local/share:/usr/share")
    env.pop("XDG_CURRENT_DESKTOP", None)
    files = root / "files"
    files.mkdir()
    # Red on the left, blue on the right.
    ras = csunras(b"P6\n64 32\n255\n" + (bytes((220, 20, 20)) * 32 + bytes((20, 20, 220)) * 32) * 32)
    for name in ("photo.ras", "photo.rs", "photo.sun", "photo.im24", "noname"):
        (files / name).write_bytes(ras)
    (files / "main.rs").write_text("fn main() {\n    println!(\"hello\");\n}\n")
    (files / "other.ras").write_bytes(b"\x00\x01\x02\x03 another format's raster")
    return env, files


RASTERS = ["photo.ras", "photo.rs", "photo.sun", "photo.im24", "noname"]


def gio_type(env, path):
    out = subprocess.run([need("gio"), "info", "-a", "standard::content-type", str(path)], env=env,
                         capture_output=True, text=True, check=True).stdout
    return next(line.split(": ", 1)[1] for line in out.splitlines() if "standard::content-type" in line)


def test_gio_types_rasterfiles_by_their_magic(desktop):
    env, files = desktop
    for name in RASTERS:
        assert gio_type(env, files / name) == "image/x-sun-raster", name
    assert gio_type(env, files / "main.rs") == "text/rust"


@pytest.mark.parametrize("desktop_name", ["", "GNOME"])
def test_xdg_mime_types_rasterfiles_by_their_magic(desktop, desktop_name):
    env, files = desktop
    env = dict(env, XDG_CURRENT_DESKTOP=desktop_name) if desktop_name else env
    query = [need("xdg-mime"), "query", "filetype"]
    for name in RASTERS:
        got = subprocess.run([*query, str(files / name)], env=env, capture_output=True, text=True).stdout.strip()
        assert got == "image/x-sun-raster", (name, desktop_name)
    got = subprocess.run([*query, str(files / "main.rs")], env=env, capture_output=True, text=True).stdout.strip()
    assert got == "text/rust"


def test_tumbler_thumbnails_rasterfiles_of_every_name(desktop, tmp_path):
    env, files = desktop
    need(TUMBLERD)
    need("dbus-daemon")
    gi = host_module("gi", "python3-gi")
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf, Gio, GLib

    # A session bus of our own, which starts tumbler by its service file in
    # our environment, as a desktop session's bus would.
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                           stdout=subprocess.PIPE, text=True)
    try:
        address = bus.stdout.readline().strip()
        connection = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        name, path = "org.freedesktop.thumbnails.Thumbnailer1", "/org/freedesktop/thumbnails/Thumbnailer1"

        def call(method, args, reply):
            return connection.call_sync(name, path, name, method, args, GLib.VariantType(reply),
                                        Gio.DBusCallFlags.NONE, 30000, None).unpack()

        _, supported = call("GetSupported", None, "(asas)")
        assert {"image/x-sun-raster", "image/x-cmu-raster"} <= set(supported)

        # As a file manager asks: each file's URI with the type GIO gives it.
        uris = [(files / n).as_uri() for n in RASTERS]
        types = [gio_type(env, files / n) for n in RASTERS]
        ready, errors = [], []
        loop = GLib.MainLoop()

        def on_signal(_c, _sender, _path, _iface, signal, params):
            if signal == "Ready":
                ready.extend(params.unpack()[1])
            elif signal == "Error":
                errors.append(params.unpack())
            elif signal == "Finished":
                loop.quit()

        connection.signal_subscribe(None, name, None, path, None, Gio.DBusSignalFlags.NONE, on_signal)
        call("Queue", GLib.Variant("(asasssu)", (uris, types, "normal", "default", 0)), "(u)")
        GLib.timeout_add_seconds(60, loop.quit)
        loop.run()
        assert errors == [] and sorted(ready) == sorted(uris)
        for uri in uris:
            thumb = Path(env["XDG_CACHE_HOME"]) / "thumbnails/normal" / (hashlib.md5(uri.encode()).hexdigest() + ".png")
            picture = GdkPixbuf.Pixbuf.new_from_file(str(thumb))
            assert (picture.get_width(), picture.get_height()) == (64, 32), uri
            rgb = picture.get_pixels()
            stride, n = picture.get_rowstride(), picture.get_n_channels()
            assert tuple(rgb[16 * stride + 4 * n:16 * stride + 4 * n + 3]) == (220, 20, 20), uri
            assert tuple(rgb[16 * stride + 60 * n:16 * stride + 60 * n + 3]) == (20, 20, 220), uri
    finally:
        bus.terminate()
        bus.wait(10)
        # tumbler outlives its bus only briefly; wait for it so that no
        # process of the test is left behind.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and subprocess.run(["pgrep", "-f", f"^{TUMBLERD}"],
                                                             capture_output=True).returncode == 0:
            time.sleep(0.2)
