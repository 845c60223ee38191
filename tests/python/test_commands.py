"""The session's single-image commands, called from Python as the user interface does."""
import json
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys

import pytest

from conftest import BUILD

REPO = pathlib.Path(__file__).resolve().parents[2]
PAGES = REPO.parent / "shared" / "testdata" / "pages"
VECTORS = REPO.parent / "shared" / "hq2x" / "vectors"
TESSDATA = pathlib.Path("/usr/local/share/tessdata")

# Runs the listed calls on one session in a fresh interpreter; the results go to a file, since
# the module's trace fills standard output.
SESSION = r"""
import json, sys, libQuirelPhone
s = libQuirelPhone.Procesamiento()
results = []
for method, args in json.loads(sys.argv[1]):
    try:
        results.append(getattr(s, method)(*args))
    except Exception as e:  # recorded for the test, and the session goes on
        results.append({"raised": type(e).__name__, "message": str(e)})
with open(sys.argv[2], "w") as f:
    json.dump(results, f)
"""


def session(root, *calls):
    """(results, stdout, stderr, returncode) of one session making `calls`."""
    env = dict(os.environ, QUIREL_ROOT=str(root), OMP_THREAD_LIMIT="1",
               PYTHONPATH=str(BUILD / "libQuirelPhone"))
    results = root / "results.json"
    if results.exists():
        results.unlink()
    proc = subprocess.run([sys.executable, "-c", SESSION, json.dumps(calls), str(results)],
                          env=env, capture_output=True, text=True, timeout=600)
    data = json.loads(results.read_text()) if results.exists() else None
    return data, proc.stdout, proc.stderr, proc.returncode


def need(path):
    if not path.exists():
        pytest.skip("%s not found" % path)


def convert(root, source, name, *ops):
    """`source` through ImageMagick's `ops`, written as a PNG in `root`."""
    if shutil.which("convert") is None:
        pytest.skip("ImageMagick not installed")
    need(source)
    out = root / name
    subprocess.run(["convert", str(source), *ops, str(out)], check=True)
    return out


def png_layout(path):
    """(bit depth, colour type, palette entries) of a PNG file."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, depth, colour, entries = 8, None, None, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            depth, colour = body[8], body[9]
        elif kind == b"PLTE":
            entries = length // 3
        pos += 12 + length
    return depth, colour, entries


def test_rotar_factura(quirel_root):
    photo = PAGES / "d01_mg007.jpg"
    upright = convert(quirel_root, photo, "upright.png", "-rotate", "90")
    upside_down = convert(quirel_root, photo, "upside_down.png", "-rotate", "270")
    results, out, err, code = session(
        quirel_root, ("rotar_factura", [str(quirel_root / "missing.jpg")]),
        ("rotar_factura", [str(upright)]), ("rotar_factura", [str(upside_down)]))
    assert code == 0, err
    missing, up, down = results
    assert missing == "No se pudo abrir el archivo! Error!"
    form = re.compile(r"-?\d+\.\d{6}/(180|0)(/0|/90)?")
    assert form.fullmatch(up), up
    assert form.fullmatch(down), down
    assert up.split("/")[1] == "0", up
    assert down.split("/")[1] == "180", down


def test_binarizar_sauvola(quirel_root):
    first = PAGES / "d01_mg007.jpg"
    second = PAGES / "d08_dr_ch1_bigprint.jpg"
    need(first)
    need(second)
    out_png = quirel_root / "tmp" / "sauvola.png"
    results, out, err, code = session(quirel_root, ("binarizar_sauvola", [str(first)]))
    assert code == 0, err
    assert results == [str(out_png)]
    assert png_layout(out_png) == (8, 3, 2)  # 8 bpp with a two-colour map
    first_bytes = out_png.read_bytes()

    # A second call replaces the first result.
    results, out, err, code = session(quirel_root, ("binarizar_sauvola", [str(second)]))
    assert code == 0, err
    assert results == [str(out_png)]
    assert out_png.read_bytes() != first_bytes
    assert png_layout(out_png) == (8, 3, 2)

    # An unreadable file still gets the path back, and behind it no file: never the previous
    # photo's picture passed off as this one's.
    results, out, err, code = session(
        quirel_root, ("binarizar_sauvola", [str(quirel_root / "missing.jpg")]))
    assert code == 0, err
    assert results == [str(out_png)]
    assert "Error in" in err
    assert not out_png.exists()


@pytest.mark.skipif(not (TESSDATA / "spa.traineddata").exists(), reason="no Tesseract data")
def test_ocr_magnificador_reads_one_word(quirel_root):
    # The word "Aprender" cut from the upright photo of a printed page.
    word = convert(quirel_root, PAGES / "d08_dr_ch1_bigprint.jpg", "word.png",
                   "-rotate", "90", "-crop", "186x66+433+492", "+repage")
    results, out, err, code = session(
        quirel_root, ("ocr_magnificador", [str(word), "spa"]),
        ("ocr_magnificador", [str(quirel_root / "missing.png"), "spa"]),
        ("ocr_magnificador", [str(word), "spa"]))
    assert code == 0, err
    assert results == ["Aprender\n", "", "Aprender\n"]
    # The language shown is the session's, which no init has set.
    assert out.count("Idioma Tesseract: \n") == 3


@pytest.mark.skipif(not (TESSDATA / "spa.traineddata").exists(), reason="no Tesseract data")
def test_a_language_without_data_raises_and_the_session_goes_on(quirel_root):
    page = PAGES / "d08_dr_ch1_bigprint.clean.png"
    need(page)
    word = convert(quirel_root, PAGES / "d08_dr_ch1_bigprint.jpg", "word.png",
                   "-rotate", "90", "-crop", "186x66+433+492", "+repage")
    raised = {"raised": "RuntimeError", "message": "Could not initialize tesseract."}
    results, out, err, code = session(
        quirel_root,
        ("ocr_magnificador", [str(word), "xxx"]),
        ("ocr_magnificador", [str(word), "spa"]),
        ("init", [str(page), 0, "xxx", 0]),
        ("init", [str(page), 3, "xxx", 0]),
        ("init", [str(page), 0, "spa", 0]),
        ("ocr", [0]),
        ("getOCRoutput", []))
    assert code == 0, err
    assert results[:5] == [raised, "Aprender\n", raised, raised, None]
    assert err.count("Could not initialize tesseract.\n") == 3
    assert "Aprender" in results[6]


def test_resize_hq2(quirel_root):
    vector = VECTORS / "glyph_ojo.in.bmp"
    need(vector)
    not_bitmap = quirel_root / "note.txt"
    not_bitmap.write_text("not a bitmap")
    output = quirel_root / "tmp" / "output.bmp"
    results, out, err, code = session(quirel_root, ("resize_hq2", [str(vector)]))
    assert code == 0, err
    assert results == [None]
    assert re.search(r"Resizing '%s' \[40x20\] by 2x\nProcessing time: \d+ ms\n"
                     r"Imagen redimensionada\n" % re.escape(str(vector)), out), out
    assert output.read_bytes() == (VECTORS / "glyph_ojo.out.bmp").read_bytes()

    results, out, err, code = session(quirel_root, ("resize_hq2", [str(not_bitmap)]))
    assert code == 0, err
    assert "ret:-2\nNo se pudo hacer bien\n" in out
    # The previous enlargement is gone: a caller cannot take it for this one.
    assert not output.exists()


def test_planted_links_at_the_fixed_outputs_leave_their_targets_alone(quirel_root):
    vector = VECTORS / "glyph_ojo.in.bmp"
    photo = PAGES / "d08_dr_ch1_bigprint.jpg"
    need(vector)
    need(photo)
    victims = {}
    for name in ("output.bmp", "sauvola.png"):
        victim = quirel_root / ("victim-" + name)
        victim.write_text("the victim's own content")
        (quirel_root / "tmp" / name).symlink_to(victim)
        victims[name] = victim
    results, out, err, code = session(
        quirel_root, ("resize_hq2", [str(vector)]), ("binarizar_sauvola", [str(photo)]))
    assert code == 0, err
    for name, victim in victims.items():
        assert victim.read_text() == "the victim's own content", name
        written = quirel_root / "tmp" / name
        assert not written.is_symlink() and written.stat().st_size > 0, name
