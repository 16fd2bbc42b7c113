# Shell functions of the sample run; every property arrives as LI_<NAME>.

# Tells what the run did (SAMPLE_RESULT, set by the install step): where the suite was installed
# and which components it holds, that a failed installation was rolled back, that the suite was
# removed, or where the download-only copy lies. A silent run also shows the prerequisite warnings
# here, and every run notes another running installation.
SAMPLE_FINISH() {
    case "${LI_SAMPLE_RESULT}" in
    installed)
        printf 'Sample Suite %s installed into %s (installation type %s)\n' "${LI_PRODUCT_VERSION}" \
            "${LI_KEST_INSTALL_DIR}" "${LI_SAMPLE_INSTALL_TYPE}"
        printf 'components: %s\n' "${LI_PRODUCTS_ABBR_TO_INSTALL}"
        if [ -n "${LI_SAMPLE_SKIPPED}" ]; then
            printf 'Some components could not be installed and were left out (see the log).\n'
        fi
        ;;
    "rolled back")
        printf 'The installation was stopped; the components it had installed were removed again.\n'
        ;;
    removed)
        printf 'Sample Suite removed from %s\n' "${LI_KEST_INSTALL_DIR}"
        ;;
    downloaded)
        printf 'Sample Suite packages downloaded: %s/%s\n' "${LI_download_target}" "${LI_download_archive_name}"
        ;;
    esac
    # What the prerequisite step found: a silent run shows its warnings here.
    if [ -n "${LI_silent+set}" ] && [ "${LI_PREREQUISITE_SHOW_OPTIONAL_DIALOG}" = yes ]; then
        printf '%s\n' "${LI_PREREQUISITE_OPTIONAL_SUMMARY_TEXT}"
    fi
    if [ "${LI_INSTALLER_PRESENT}" = yes ]; then
        printf 'Note: another installation is running on this computer.\n'
    fi
    return 0
}
