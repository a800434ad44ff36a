# webkit: the web view, its configuration, delegates and script messages.
list(APPEND WEBKIT_SOURCES)
