"""The user interface's language: gettext domain "quirel", following the locale."""
import gettext
import locale
import os

DOMAIN = "quirel"


def locale_dir():
    """Where the translations are: $QUIREL_LOCALEDIR, else PREFIX/share/locale of the
    installation this package belongs to (PREFIX/lib/python3/dist-packages/quirel)."""
    explicit = os.environ.get("QUIREL_LOCALEDIR")
    if explicit:
        return explicit
    here = os.path.dirname(os.path.abspath(__file__))
    parts = here.split(os.sep)
    if "lib" in parts:
        prefix = os.sep.join(parts[:len(parts) - 1 - parts[::-1].index("lib")]) or os.sep
        return os.path.join(prefix, "share", "locale")
    return None


def setup():
    try:
        locale.setlocale(locale.LC_ALL, "")
    except locale.Error:
        pass
    directory = locale_dir()
    gettext.bindtextdomain(DOMAIN, directory)
    gettext.textdomain(DOMAIN)
    try:  # GtkBuilder and the C libraries look the domain up themselves
        locale.bindtextdomain(DOMAIN, directory)
        locale.textdomain(DOMAIN)
    except (AttributeError, OSError):
        pass


def _(text):
    return gettext.dgettext(DOMAIN, text)


def N_(text):
    """Marks a text for translation where it is defined; it is translated where it is used."""
    return text


def language():
    """"es" or "en": the language the interface is shown (and speaks) in."""
    return "es" if _("Take photo") != "Take photo" else "en"
