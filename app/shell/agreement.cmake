# agreement: sources appended to APP_SHELL_SOURCES.
