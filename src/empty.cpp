// Keeps every subsystem library non-empty while a subsystem has no sources of its own yet.
