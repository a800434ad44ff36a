# The helper client and the installer session.
