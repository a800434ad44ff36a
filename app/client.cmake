# The helper client and the installer session.
# list(APPEND APP_CLIENT_SOURCES ...), list(APPEND APP_CLIENT_LIBS ...),
# list(APPEND APP_CLIENT_TESTS tests/...)
