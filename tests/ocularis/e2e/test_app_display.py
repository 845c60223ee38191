"""What the user sees: the screen's rotation, barcodes in the view, labels in their language."""
import json
import subprocess

from PIL import Image, ImageChops

from harness import Ocularis, atspi, buttons, wait_buttons, wait_for


def qr_scene(path, text):
    """A white scene 1280 x 720 with a large QR code of `text` in its middle."""
    qr_path = str(path) + ".qr.png"
    subprocess.run(["qrencode", "-s", "12", "-m", "2", "-o", qr_path, text], check=True)
    qr = Image.open(qr_path).convert("L")
    scene = Image.new("L", (1280, 720), 255)
    scene.paste(qr, ((1280 - qr.width) // 2, (720 - qr.height) // 2))
    scene.save(path)
    return str(path), qr.width


def layout(run):
    return {name: b["extents"] for name, b in buttons(run).items()}


def settled(run, tmp_path, name):
    """A screenshot once two in a row agree (the emulated scene is still)."""
    previous = [None]

    def same():
        shot = Image.open(run.desktop.screenshot(str(tmp_path / f"{name}.png"))).convert("RGB")
        stable = previous[0] is not None and ImageChops.difference(shot, previous[0]).getbbox() is None
        previous[0] = shot
        return shot if stable else None
    return wait_for(same, f"a still screen ({name})")


def test_a_turned_screen_turns_the_preview_and_the_buttons(desktop, tmp_path):
    desktop.set_transform(0)
    run = Ocularis(desktop)
    try:
        run.wait_ready()
        wait_buttons(run, ["Light", "Exit", "Take photo"])
        wait_for(lambda: "preview_width ->" in run.stdout(), "the preview's size")
        before_layout = layout(run)
        before = settled(run, tmp_path, "rot0")

        # The same transform again: nothing moves.
        desktop.set_transform(0)
        same = settled(run, tmp_path, "rot0-again")
        assert ImageChops.difference(before, same).getbbox() is None

        desktop.set_transform(1)
        # The exit button turns from a disc into a tall bar when its box fills the height.
        wait_for(lambda: (lambda l: l and l["Exit"][3] > 2 * before_layout["Exit"][3])(layout(run)),
                 "the buttons to move")
        turned = settled(run, tmp_path, "rot90")
        assert ImageChops.difference(before, turned).getbbox() is not None
        # The colour bars run across the screen unturned and along it turned.
        row = [turned.getpixel((x, 360)) for x in range(0, 1440, 40)]
        column = [turned.getpixel((720, y)) for y in range(0, 720, 20)]
        row0 = [before.getpixel((x, 360)) for x in range(0, 1440, 40)]
        assert len(set(row0)) > len(set(row))
        assert len(set(column)) > 1

        # Flipped transforms are not rotations: ignored.
        desktop.set_transform(5)
        flipped = settled(run, tmp_path, "flipped")
        assert ImageChops.difference(turned, flipped).getbbox() is None
        assert run.quit() == 0
    finally:
        run.close()
        desktop.set_transform(0)


def test_a_qr_code_is_outlined_and_opens_its_text(desktop, tmp_path):
    text = "<b>Fish & Chips</b> 'x'"
    scene, _ = qr_scene(tmp_path / "scene.png", text)
    run = Ocularis(desktop, image=scene)
    try:
        run.wait_ready()
        # The code's box is painted half-transparent red over the preview.
        def outlined():
            shot = Image.open(desktop.screenshot(str(tmp_path / "qr.png"))).convert("RGB")
            r, g, b = shot.getpixel((720, 360))
            return shot if r > g + 60 and r > b + 60 else None
        wait_for(outlined, "the code's red mark")

        run.click(720, 360)
        texts = wait_for(lambda: (lambda t: t if any(text in x for x in t if x) else None)(
            json.loads(atspi(desktop, "texts", str(run.proc.pid)))), "the code's dialog")
        assert any("Found data encoded in a QR-Code." in t for t in texts if t), texts
        # The text shows literally, markup characters and all; a tap on a code does not focus.
        assert any(text == t for t in texts if t), texts
        assert "focusing" not in run.messages()
        run.proc.terminate()
        run.wait_exit()
    finally:
        run.close()


def test_the_buttons_are_named_in_the_users_language(desktop):
    run = Ocularis(desktop, extra_env={"LANG": "C.UTF-8", "LANGUAGE": "es"})
    try:
        run.wait_ready()
        found = wait_buttons(run, ["Luz", "Salir", "Tomar foto"])
        assert "click" in found["Tomar foto"]["actions"], found
        assert "Take photo" not in found, found
    finally:
        run.close()
