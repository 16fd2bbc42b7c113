# Shell plug-in functions of the sequence demo. Properties arrive as LI_<NAME>; exported LI_
# variables that change come back as properties.
demo_shell() {
    export LI_SHELL_SAID="shell greets ${LI_DEMO_NAME}"
    return 0
}
