# The LarkspanX program and its bundle.
