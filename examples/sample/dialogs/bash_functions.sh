# Shell functions of the sample package, called by the engine with every property handed over as
# LI_<NAME>.

# Prints the title of a terminal dialog, with the wizard's step when one is known (pages of the
# steps before the first named one, such as the start, have none).
SHOW_DIALOG_TITLE() {
    if [ -n "${LI_CURRENT_STEP}" ] && [ "${LI_CURRENT_STEP}" != 0 ] && [ -n "${LI_TOTAL_STEPS}" ]; then
        printf '%s (step %s of %s)\n' "${LI_KEST_DIALOG_TITLE}" "${LI_CURRENT_STEP}" "${LI_TOTAL_STEPS}"
    else
        printf '%s\n' "${LI_KEST_DIALOG_TITLE}"
    fi
}
