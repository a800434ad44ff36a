# Read by ctest with the application folder's tests: the URL sessions of
# every test of the run reach 127.0.0.1 only (any other host fails the
# request, see appkit/ns_url_session.h).
set(ENV{ORV_URL_ALLOW_HOSTS} 127.0.0.1)
