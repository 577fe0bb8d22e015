// Helpers that tests use to inspect media files with the libraries.
