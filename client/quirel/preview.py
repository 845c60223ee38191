"""The preview channel, client side: the reader module announces every finished sentence file.

Messages are unframed and follow each other in the stream; every message of a page reading is
13 bytes long: "start_l--resi", "DDD_DDD.wav+0" (or "Empty!!!!!!+0") and "FINNNNNNNNNN!".
"""
import socket
import time

MESSAGE_SIZE = 13
START = "start_l--resi"
END = "FINNNNNNNNNN!"
EMPTY = "Empty!!!!!!"  # stands for the file name when a sentence had no text
WAITING_LINE = "WRAPER:: Esperando conexiones a serever previa"
CONNECTED_LINE = "WRAPER:: Se conectó el cliente!!"


class Decoder:
    """Cuts the byte stream into messages; bytes of a message still arriving are kept."""

    def __init__(self):
        self.pending = b""

    def feed(self, data):
        self.pending += data
        count = len(self.pending) // MESSAGE_SIZE
        cut = count * MESSAGE_SIZE
        chunk, self.pending = self.pending[:cut], self.pending[cut:]
        return [chunk[i:i + MESSAGE_SIZE].decode("utf-8", "replace")
                for i in range(0, cut, MESSAGE_SIZE)]


def sentence_file(message):
    """The announced sentence file's name ("000_001.wav"), or "" for any other message."""
    name, _, _tag = message.partition("+")
    return name if name.endswith(".wav") else ""


def messages(conn, until_end=True):
    """Yields each message received on `conn` until the channel closes (or, with `until_end`,
    until the end of the page)."""
    decoder = Decoder()
    while True:
        chunk = conn.recv(4096)
        if not chunk:
            return
        for message in decoder.feed(chunk):
            yield message
            if until_end and message == END:
                return


def connect_when_listening(path, timeout=30.0):
    """A client connection to the channel at `path`.

    The module announces its channel just before it starts listening, so a connection refused
    (or a socket file not yet there) right after the announcement is tried again, briefly.
    """
    deadline = time.monotonic() + timeout
    while True:
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            conn.connect(path)
            return conn
        except (ConnectionRefusedError, FileNotFoundError):
            conn.close()
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.01)
