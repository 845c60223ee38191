"""The reading app: take or open a photo of a page and hear it read, sentence by sentence, with
the text in large print, the page with the word being spoken marked, and the controls a reader
needs. Usable with a screen reader or with none: every state is shown and spoken."""
import os
import sys
import threading

import cairo
import gi

gi.require_version("Gtk", "4.0")
gi.require_version("Adw", "1")
gi.require_version("Gdk", "4.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import Adw, Gdk, GdkPixbuf, Gio, GLib, Gtk  # noqa: E402

from quirel import i18n, messages, readalong  # noqa: E402
from quirel.i18n import N_, _  # noqa: E402
from quirel.player import Player, sound_sink  # noqa: E402
from quirel.session import Session  # noqa: E402
from quirel.speech import Speaker  # noqa: E402

APP_ID = "org.norvane.Quirel"
VOICE_NAMES = ("Alba", "Francisco", "Julie", "James")
SPEEDS = ((N_("Slow"), 0.8), (N_("Normal"), 1.0), (N_("Fast"), 1.25), (N_("Very fast"), 1.5))

CSS = b"""
.sentence { font-size: 26px; font-weight: bold; color: #000000; background-color: #ffffff;
            padding: 12px; border-radius: 6px; }
.status { font-size: 20px; font-weight: bold; }
.status.error { color: #ffffff; background-color: #a51d2d; padding: 8px; border-radius: 6px; }
.big { font-size: 24px; font-weight: bold; min-height: 96px; }
.control { font-size: 16px; min-height: 56px; padding-left: 4px; padding-right: 4px; }
.progress { font-size: 18px; }
"""


def accessible_name(widget, text):
    widget.update_property([Gtk.AccessibleProperty.LABEL], [text])


def on_press(button, action):
    """Runs `action` when the button is pressed. Activated from the keyboard or by a screen
    reader, a button shows itself pressed for a quarter of a second before it says "clicked";
    the action runs at once instead, and that click is then not counted again."""
    button.activated = False

    def activated(_button):
        button.activated = True
        action()

    def clicked(_button):
        if button.activated:
            button.activated = False
            return
        action()

    button.connect("activate", activated)
    button.connect("clicked", clicked)


def big_button(text, icon, css="big"):
    button = Gtk.Button()
    # Controls stack their icon over the text, so that three fit side by side on a phone.
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL if css == "control" else
                  Gtk.Orientation.HORIZONTAL, spacing=4 if css == "control" else 8,
                  halign=Gtk.Align.CENTER, valign=Gtk.Align.CENTER)
    if icon:
        box.append(Gtk.Image.new_from_icon_name(icon))
    label = Gtk.Label(label=text, wrap=True, justify=Gtk.Justification.CENTER)
    label.set_wrap_mode(2)  # words, then characters for a very long word
    box.append(label)
    button.set_child(box)
    button.add_css_class(css)
    button.label = label
    accessible_name(button, text)
    return button


PAGE_HEIGHT = 300  # the page photo's height on screen


def scaled(box, factor):
    if box is None:
        return None
    return readalong.Box(box.start, box.length, box.x * factor, box.y * factor, box.w * factor,
                         box.h * factor)


class PageView(Gtk.DrawingArea):
    """The page image with the current line outlined and the current word marked; with `zoom`,
    only a strip around the current line, enlarged."""

    def __init__(self, zoom=0):
        super().__init__()
        self.zoom = zoom
        self.pixbuf = None  # the image, as a cairo surface
        self.factor = 1.0
        self.source = None
        self.word = self.line = None
        self.show_line = self.show_word = True
        self.set_draw_func(self._draw)
        self.set_content_height(90 if zoom else PAGE_HEIGHT)
        self.set_hexpand(True)

    def set_image(self, path):
        """Shows the image at `path`, decoded off the main loop (a photo is megapixels)."""
        self.source = path
        self.pixbuf = None
        self.word = self.line = None
        self.queue_draw()
        if path:
            threading.Thread(target=self._load, args=(path,), daemon=True).start()

    def _load(self, path):
        size = 2400 if self.zoom else 1200  # the strip enlarges a line: it keeps more detail
        try:
            _format, width, _height = GdkPixbuf.Pixbuf.get_file_info(path)
            pixbuf = GdkPixbuf.Pixbuf.new_from_file_at_scale(path, size, size, True)
        except (GLib.Error, TypeError):
            return
        # Drawn from a surface made once: converting the pixbuf on every frame is slow.
        surface = cairo.ImageSurface(cairo.FORMAT_RGB24, pixbuf.get_width(),
                                     pixbuf.get_height())
        cr = cairo.Context(surface)
        Gdk.cairo_set_source_pixbuf(cr, pixbuf, 0, 0)
        cr.paint()
        GLib.idle_add(self._loaded, path, surface, pixbuf.get_width() / max(width, 1))

    def _loaded(self, path, surface, factor):
        if path == self.source:
            self.pixbuf = surface
            self.factor = factor  # image pixels per pixel of the file (boxes count the latter)
            self.queue_draw()
        return False

    def set_marks(self, word, line):
        if (word, line) != (self.word, self.line):
            self.word, self.line = word, line
            self.queue_draw()

    def _draw(self, _area, cr, width, height):
        cr.set_source_rgb(1, 1, 1)
        cr.paint()
        pb = self.pixbuf
        if pb is None:
            return
        f = self.factor
        word = scaled(self.word, f)
        line = scaled(self.line, f)
        if self.zoom:
            if line is None:
                return
            # The page view's scale, times the zoom: the line as on the page, enlarged.
            base = min(width / pb.get_width(), PAGE_HEIGHT / pb.get_height())
            scale = base * self.zoom
            cx = (word.x + word.w / 2) if word else line.x + line.w / 2
            ox = width / 2 - cx * scale
            oy = height / 2 - (line.y + line.h / 2) * scale
        else:
            scale = min(width / pb.get_width(), height / pb.get_height())
            ox = (width - pb.get_width() * scale) / 2
            oy = (height - pb.get_height() * scale) / 2
        cr.save()
        cr.translate(ox, oy)
        cr.scale(scale, scale)
        cr.set_source_surface(pb, 0, 0)
        cr.paint()
        cr.restore()
        if line is not None and self.show_line and not self.zoom:
            cr.set_source_rgba(0.1, 0.3, 0.9, 1)
            cr.set_line_width(3)
            cr.rectangle(ox + line.x * scale - 3, oy + line.y * scale - 3,
                         line.w * scale + 6, line.h * scale + 6)
            cr.stroke()
        if word is not None and self.show_word:
            cr.set_source_rgba(1, 0.85, 0, 0.45)
            cr.rectangle(ox + word.x * scale, oy + word.y * scale,
                         word.w * scale, word.h * scale)
            cr.fill()


class Window(Adw.ApplicationWindow):
    def __init__(self, app):
        super().__init__(application=app, title="Quirel")
        self.app = app
        self.set_default_size(360, 720)
        self.set_size_request(300, 400)
        provider = Gtk.CssProvider()
        provider.load_from_data(CSS)
        Gtk.StyleContext.add_provider_for_display(Gdk.Display.get_default(), provider,
                                                  Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
        outer = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        header = Adw.HeaderBar()
        header.set_title_widget(Adw.WindowTitle(title="Quirel"))
        self.settings_button = Gtk.MenuButton(icon_name="emblem-system-symbolic")
        self.settings_button.set_tooltip_text(_("Settings"))
        accessible_name(self.settings_button, _("Settings"))
        self.settings_button.set_popover(self._settings_popover())
        header.pack_end(self.settings_button)
        outer.append(header)

        self.status = Gtk.Label(wrap=True, xalign=0, margin_start=12, margin_end=12,
                                margin_top=6)
        self.status.add_css_class("status")
        accessible_name(self.status, _("Status"))
        self.status.set_visible(False)
        outer.append(self.status)

        self.stack = Gtk.Stack(vexpand=True)
        self.stack.add_named(self._start_screen(), "start")
        self.stack.add_named(self._reading_screen(), "reading")
        outer.append(self.stack)
        self.set_content(outer)

        keys = Gtk.EventControllerKey()
        keys.set_propagation_phase(Gtk.PropagationPhase.CAPTURE)
        keys.connect("key-pressed", self._key)
        self.add_controller(keys)
        self.timer = GLib.timeout_add(40, self._tick)

    # ------------------------------------------------------------------ screens
    def _start_screen(self):
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=16, margin_start=16,
                      margin_end=16, margin_top=16, margin_bottom=16)
        self.take_button = big_button(_("Take photo"), "camera-photo-symbolic")
        on_press(self.take_button, self.app.take_photo)
        self.open_button = big_button(_("Open photo"), "document-open-symbolic")
        on_press(self.open_button, self.open_photo)
        box.append(self.take_button)
        box.append(self.open_button)
        self.pages_heading = Gtk.Label(label=_("Pages read"), xalign=0)
        self.pages_heading.add_css_class("title-2")
        self.pages_list = Gtk.ListBox(selection_mode=Gtk.SelectionMode.NONE)
        self.pages_list.add_css_class("boxed-list")
        accessible_name(self.pages_list, _("Pages read"))
        self.pages_heading.set_visible(False)
        box.append(self.pages_heading)
        box.append(self.pages_list)
        scroll = Gtk.ScrolledWindow(hscrollbar_policy=Gtk.PolicyType.NEVER)
        scroll.set_child(box)
        return scroll

    def _reading_screen(self):
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=10, margin_start=12,
                      margin_end=12, margin_top=8, margin_bottom=12)
        heading = Gtk.Label(label=_("Current sentence"), xalign=0)
        heading.add_css_class("heading")
        box.append(heading)
        self.sentence = Gtk.Label(wrap=True, xalign=0, selectable=False)
        self.sentence.set_wrap_mode(2)  # words, then characters for a very long word
        self.sentence.add_css_class("sentence")
        self.sentence.update_property([Gtk.AccessibleProperty.DESCRIPTION],
                                      [_("Current sentence")])
        box.append(self.sentence)
        self.progress = Gtk.Label(wrap=True, xalign=0)
        self.progress.add_css_class("progress")
        box.append(self.progress)

        grid = Gtk.Grid(column_spacing=6, row_spacing=6, column_homogeneous=True)
        self.pause_button = big_button(_("Pause"), "media-playback-pause-symbolic", "control")
        on_press(self.pause_button, lambda: self.app.session.toggle_pause())
        buttons = [
            (self.pause_button, 0, 0, 2),
            (self._control(_("Stop"), "media-playback-stop-symbolic",
                           lambda: self.app.session.stop()), 2, 0, 1),
            (self._control(_("Previous"), "media-skip-backward-symbolic",
                           lambda: self.app.session.previous()), 0, 1, 1),
            (self._control(_("Repeat"), "media-playlist-repeat-symbolic",
                           lambda: self.app.session.repeat()), 1, 1, 1),
            (self._control(_("Next"), "media-skip-forward-symbolic",
                           lambda: self.app.session.next()), 2, 1, 1),
        ]
        for widget, col, row, width in buttons:
            grid.attach(widget, col, row, width, 1)
        box.append(grid)
        self.save_button = self._control(_("Save as spoken book"), "document-save-symbolic",
                                         self.save_book)
        self.another_button = self._control(_("Read another page"), "go-home-symbolic",
                                            self.app.another_page)
        box.append(self.save_button)
        box.append(self.another_button)
        self.strip = PageView(zoom=3)
        self.page_view = PageView()
        accessible_name(self.page_view, _("Page photo"))
        accessible_name(self.strip, _("Current line, enlarged"))
        box.append(self.strip)
        box.append(self.page_view)
        scroll = Gtk.ScrolledWindow(hscrollbar_policy=Gtk.PolicyType.NEVER)
        scroll.set_child(box)
        return scroll

    def _control(self, text, icon, action):
        button = big_button(text, icon, "control")
        on_press(button, action)
        return button

    def _settings_popover(self):
        popover = Gtk.Popover()
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=8, margin_start=12,
                      margin_end=12, margin_top=12, margin_bottom=12)
        box.append(Gtk.Label(label=_("Voice"), xalign=0))
        self.voice_choice = Gtk.DropDown.new_from_strings(list(VOICE_NAMES))
        accessible_name(self.voice_choice, _("Voice"))
        self.voice_choice.connect("notify::selected",
                                  lambda w, _p: self.app.set_voice(w.get_selected()))
        box.append(self.voice_choice)
        box.append(Gtk.Label(label=_("Speed"), xalign=0))
        self.speed_choice = Gtk.DropDown.new_from_strings([_(n) for n, _v in SPEEDS])
        self.speed_choice.set_selected(1)
        accessible_name(self.speed_choice, _("Speed"))
        self.speed_choice.connect(
            "notify::selected", lambda w, _p: self.app.set_speed(SPEEDS[w.get_selected()][1]))
        box.append(self.speed_choice)
        self.switches = {}
        for key, text in (("spoken", _("Speak what happens")), ("line", _("Outline the line")),
                          ("word", _("Mark the word")), ("strip", _("Enlarged line"))):
            row = Gtk.Box(spacing=8)
            label = Gtk.Label(label=text, xalign=0, hexpand=True, wrap=True)
            switch = Gtk.Switch(active=True, valign=Gtk.Align.CENTER)
            accessible_name(switch, text)
            switch.connect("notify::active", lambda w, _p, k=key: self.app.set_option(
                k, w.get_active()))
            row.append(label)
            row.append(switch)
            box.append(row)
            self.switches[key] = switch
        popover.set_child(box)
        return popover

    # ------------------------------------------------------------------ what the session shows
    def show_message(self, text, error=False):
        self.status.set_label(text)
        self.status.set_visible(bool(text))
        if error:
            self.status.add_css_class("error")
        else:
            self.status.remove_css_class("error")

    def show_sentence(self, page, sentence):
        self.stack.set_visible_child_name("reading")
        text = sentence.shown_text() if sentence is not None else ""
        self.sentence.set_label(text)
        if sentence is None or sentence.marks() is None:
            self.page_view.set_marks(None, None)
            self.strip.set_marks(None, None)
        else:
            sentence.marks().reset()
        self._show_image(page)

    def _show_image(self, page):
        image = page.image or page.photo
        if self.page_view.source != image:
            self.page_view.set_image(image)
            self.strip.set_image(image if page.image else None)
        # The enlarged line needs the word boxes on the prepared page.
        self.strip.set_visible(bool(page.image) and self.app.options.get("strip", True))

    def show_progress(self, page, sentence):
        known = len(page.sentences)
        index = sentence.index + 1 if sentence is not None else min(
            self.app.session.cursor + 1, known)
        total = "%d" % known if page.done else "~%d" % max(known, index)
        self.progress.set_label(_("sentence %(n)d of %(total)s, page %(page)d") % {
            "n": index, "total": total, "page": page.number})

    def show_pages(self, pages):
        while (row := self.pages_list.get_first_child()) is not None:
            self.pages_list.remove(row)
        for page in pages:
            words = " ".join(page.text.split()[:6]) if page.text else os.path.basename(
                page.photo)
            text = _("Page %(page)d: %(words)s") % {"page": page.number, "words": words}
            button = Gtk.Button(label=text)
            button.get_child().set_wrap(True)
            button.get_child().set_xalign(0)
            accessible_name(button, text)
            on_press(button, lambda n=page.number: self.app.replay(n))
            self.pages_list.append(button)
        self.pages_heading.set_visible(bool(pages))

    def reading_ended(self, page):
        self.pause_button.label.set_label(_("Pause"))
        accessible_name(self.pause_button, _("Pause"))

    def set_paused(self, paused):
        text = _("Resume") if paused else _("Pause")
        self.pause_button.label.set_label(text)
        accessible_name(self.pause_button, text)

    # ------------------------------------------------------------------ read-along
    def _tick(self):
        session = self.app.session
        if session is None or self.stack.get_visible_child_name() != "reading":
            return True
        playing = session.position()
        if playing is None:
            return True
        sentence, seconds = playing
        marks = sentence.marks()
        if marks is None or seconds is None or self.page_view.source != session.page.image:
            return True  # the boxes point into the prepared page, not into the photo
        word, line = marks.box_at(seconds)
        self.page_view.set_marks(word, line)
        self.strip.set_marks(word, line)
        return True

    # ------------------------------------------------------------------ keys and dialogs
    def _key(self, _controller, keyval, _code, state):
        if state & (Gdk.ModifierType.CONTROL_MASK | Gdk.ModifierType.ALT_MASK):
            return False
        session = self.app.session
        if self.stack.get_visible_child_name() == "start":
            if keyval == Gdk.KEY_AudioRaiseVolume:
                self.app.take_photo()
                return True
            return False
        actions = {Gdk.KEY_space: session.toggle_pause, Gdk.KEY_Left: session.previous,
                   Gdk.KEY_Right: session.next, Gdk.KEY_r: session.repeat,
                   Gdk.KEY_R: session.repeat, Gdk.KEY_Escape: session.stop}
        action = actions.get(keyval)
        if action is None:
            return False
        action()
        return True

    def open_photo(self):
        dialog = Gtk.FileChooserNative(title=_("Open photo"), transient_for=self,
                                       action=Gtk.FileChooserAction.OPEN,
                                       accept_label=_("Open"), cancel_label=_("Cancel"))
        images = Gtk.FileFilter()
        images.set_name(_("Photos"))
        images.add_mime_type("image/*")
        dialog.add_filter(images)
        dialog.connect("response", self._opened)
        self._dialog = dialog
        dialog.show()

    def _opened(self, dialog, response):
        if response == Gtk.ResponseType.ACCEPT and dialog.get_file() is not None:
            self.app.read_photos([dialog.get_file().get_path()])
        self._dialog = None

    def save_book(self):
        dialog = Gtk.FileChooserNative(title=_("Save as spoken book"), transient_for=self,
                                       action=Gtk.FileChooserAction.SAVE,
                                       accept_label=_("Save"), cancel_label=_("Cancel"))
        dialog.set_current_name(_("book") + ".epub")
        dialog.connect("response", self._save_chosen)
        self._dialog = dialog
        dialog.show()

    def _save_chosen(self, dialog, response):
        if response == Gtk.ResponseType.ACCEPT and dialog.get_file() is not None:
            self.app.save_book(dialog.get_file().get_path())
        self._dialog = None

    def alert(self, heading, body):
        dialog = Adw.MessageDialog(transient_for=self, heading=heading, body=body)
        dialog.add_response("ok", _("OK"))
        dialog.present()


class App(Adw.Application):
    def __init__(self):
        super().__init__(application_id=APP_ID, flags=Gio.ApplicationFlags.HANDLES_OPEN)
        self.window = None
        self.session = None
        self.speaker = None
        self.player = None
        self.pending = []
        self.options = {}
        # Saving to a given path, as launchers and scripts may ask over D-Bus.
        action = Gio.SimpleAction.new("save-book", GLib.VariantType.new("s"))
        action.connect("activate", lambda _a, path: self.save_book(path.get_string()))
        self.add_action(action)

    def do_startup(self):
        Adw.Application.do_startup(self)
        Adw.StyleManager.get_default().set_color_scheme(Adw.ColorScheme.PREFER_LIGHT)

    def do_activate(self):
        self._ensure_window()
        self.window.present()

    def do_open(self, files, _n, _hint):
        self._ensure_window()
        self.window.present()
        self.read_photos([f.get_path() for f in files if f.get_path()])

    def _ensure_window(self):
        if self.window is not None:
            return
        self.window = Window(self)
        sink = sound_sink()
        self.player = Player(sink or "fakesink")
        voice = 0 if i18n.language() == "es" else 2
        self.session = Session(self.window, self.player, post=self._post,
                               voice=int(os.environ.get("QUIREL_VOICE", "0")))
        self.window.show_pages([])
        # The notices' voice speaks the interface's language; it starts in the background.
        threading.Thread(target=self._start_speaker, args=(voice,), daemon=True).start()
        if sink is None:
            GLib.idle_add(self._no_sound)

    def _start_speaker(self, voice):
        speaker = Speaker(voice)
        self._post(self._speaker_ready, speaker)

    def _speaker_ready(self, speaker):
        self.speaker = speaker
        if self.session is not None:
            self.session.speaker = speaker if speaker.ok else None
            if not speaker.ok:
                self.session.fail("engine")

    def _no_sound(self):
        text = messages.error("no_sound")
        self.session.ui.show_message(text, True)
        self.window.alert(_("No sound"), text)
        return False

    @staticmethod
    def _post(function, *args):
        GLib.idle_add(lambda: function(*args) and False)

    # ------------------------------------------------------------------ user actions
    def read_photos(self, paths):
        if not paths:
            return
        self.pending = list(paths[1:])
        self.session.read_photo(paths[0])

    def take_photo(self):
        self.session.take_photo()

    def another_page(self):
        self.session.stop(quiet=True)
        self.window.stack.set_visible_child_name("start")
        self.window.show_message("")

    def replay(self, number):
        self.window.stack.set_visible_child_name("reading")
        self.session.replay(number)

    def save_book(self, path):
        if not path:
            return
        self.session.save_book(path)

    def set_voice(self, voice):
        self.session.set_voice(voice)

    def set_speed(self, rate):
        self.player.rate = rate

    def set_option(self, key, value):
        self.options[key] = value
        if key == "spoken":
            self.session.spoken = value
        elif key == "line":
            self.window.page_view.show_line = value
            self.window.page_view.queue_draw()
        elif key == "word":
            self.window.page_view.show_word = self.window.strip.show_word = value
            self.window.page_view.queue_draw()
        elif key == "strip":
            self.window.strip.set_visible(value and self.session.page is not None
                                          and bool(self.session.page.image))

    def do_shutdown(self):
        if self.session is not None:
            self.session.close()
        if self.player is not None:
            self.player.stop()
        if self.speaker is not None:
            self.speaker.close()
        Adw.Application.do_shutdown(self)


def main(argv=None):
    os.environ.setdefault("OMP_THREAD_LIMIT", "1")
    i18n.setup()
    argv = sys.argv if argv is None else argv
    # The installed script runs under the interpreter: its usage line and window class say quirel.
    GLib.set_prgname("quirel")
    # Without a display GTK cannot make the window: say so plainly and fail, rather than a
    # traceback and exit status 0. The framework's own options (--help) need no display.
    helping = any(a == "-h" or a.startswith("--help") for a in argv[1:])
    if Gdk.Display.get_default() is None and not helping:
        print(_("quirel: no display to show the app on; start it in a graphical session"),
              file=sys.stderr)
        return 1
    app = App()
    return app.run(argv)


if __name__ == "__main__":
    sys.exit(main())
