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

# The folder page's check of its answer (SAMPLE_FOLDER_ANSWER, taken as typed, relative to the
# engine's working folder as a path page's own check takes it): SAMPLE_FOLDER_ERROR is empty for
# an existing folder and for a new one in an existing folder (the installation makes it, as it
# makes the suite's own default folder), else the reason and a line break for the page shown again
# (a fixed text: the answer itself never becomes part of a text the page expands).
SAMPLE_CHECK_FOLDER() {
    local answer=${LI_SAMPLE_FOLDER_ANSWER%/} parent
    parent=${answer%/*}
    [ "${parent}" != "${answer}" ] || parent=.
    if [ -d "${LI_SAMPLE_FOLDER_ANSWER}" ] || { [ ! -e "${answer}" ] && [ -d "${parent:-/}" ]; }; then
        export LI_SAMPLE_FOLDER_ERROR=
    else
        export LI_SAMPLE_FOLDER_ERROR='Neither that folder nor the folder above it exists.&#xa;'
    fi
}
