"""Quirel: the user-interface side of the reading aid (reading host, player, spoken book,
camera flow, the app)."""
