# webkit: the web view, its configuration, delegates and script messages.
find_package(OpenSSL REQUIRED)
list(APPEND WEBKIT_SOURCES
  wk_engine.cpp
  wk_page.cpp
  wk_user_content_controller.cpp
  wk_web_view.cpp
  wk_web_view_configuration.cpp)
list(APPEND WEBKIT_LIBS OpenSSL::Crypto)
