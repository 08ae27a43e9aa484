// Intentionally empty: lets a library build while it has no sources yet.
