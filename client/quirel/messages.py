"""What the user is told: every state and every error, shown in the window and spoken."""
from quirel.i18n import N_, _

# Errors a user meets (kind -> message); details (a path, a status) follow where they help.
ERRORS = {
    "unreadable_photo": N_("This photo cannot be read. Choose another photo."),
    "not_an_image": N_("This file is not a photo. Choose another file."),
    "no_text": N_("No text was found on this page. Take the photo again, closer and with more light."),
    "camera_missing": N_("The camera program is not installed."),
    "camera_failed": N_("The camera program stopped without a photo."),
    "no_photo": N_("The photo could not be taken. Try again."),
    "engine": N_("The speech engine could not start."),
    "reader": N_("The page could not be read."),
    "disk_full": N_("The disk is full: the book was not saved."),
    "book_path": N_("The book cannot be saved there. Choose another place."),
    "book": N_("The book could not be made."),
    "no_sound": N_("There is no sound device: the text is shown, but nothing can be heard."),
}

# States, spoken as they happen.
STATES = {
    "taking": N_("Taking the photo"),
    "not_ready": N_("The camera is not ready yet"),
    "already": N_("The photo is already being taken"),
    "camera_closed": N_("Camera closed"),
    "photo": N_("Photo taken"),
    "reading": N_("Reading page %d"),
    "end_of_page": N_("End of the page"),
    "paused": N_("Paused"),
    "stopped": N_("Stopped"),
    "skipped": N_("A sentence could not be spoken and was skipped"),
    "saved": N_("The spoken book was saved"),
    "preparing": N_("Preparing the page"),
}


def error(kind, detail=""):
    text = _(ERRORS[kind])
    return "%s (%s)" % (text, detail) if detail else text


def status(code):
    """A program's exit status, as the user is told it."""
    if code is None:
        return ""
    if isinstance(code, int) and code < 0:
        return _("ended by signal %d") % -code
    return _("status %s") % code


def state(kind, *args):
    text = _(STATES[kind])
    return text % args if args else text
