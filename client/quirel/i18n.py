"""The user interface's language: gettext domain "quirel", following the locale."""
import gettext
import locale
import os

DOMAIN = "quirel"


def locale_dir():
    """Where the translations are: $QUIREL_LOCALEDIR, else where the installation put them
    (written into the installed package), else the system's place."""
    explicit = os.environ.get("QUIREL_LOCALEDIR")
    if explicit:
        return explicit
    try:
        from quirel import _installed
        return _installed.LOCALEDIR
    except ImportError:  # run from the source tree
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
