# launch: sources appended to APP_SHELL_SOURCES.
