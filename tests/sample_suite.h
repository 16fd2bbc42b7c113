// The sample suite's products in a test session: examples/sample/mediaconfig.xml in a package
// folder of the test, with an empty file for every package file it names, so that no component
// is left out for a missing package.
#pragma once

#include <string>

#include "env.h"
#include "session.h"
#include "test_support.h"

// The package files the sample suite names.
inline const char* const kSamplePackages[] = {
    "sample-studio-core-2024.1.0-1.noarch.rpm", "sample-studio-samples-2024.1.0.tgz",
    "sample-studio-docs-2024.1.0.tgz",          "sample-studio-runtime-2024.1.0-1.noarch.rpm",
    "sample-studio-profiler-2024.1.0.tgz",      "sample-tools-cli-2024.1.0.tgz",
    "sample-tools-accel-2024.1.0.tgz",
};

inline const std::string kSampleSource = std::string(ENGINE_SOURCE_DIR) + "/examples/sample";

// Puts the suite into "pkg" of `dir` (PACKAGE_DIR and CONFIG_DIR; the package files in
// "pkg/packages"), points TEMP_FOLDER at "tmp" of `dir`, makes the host 64-bit and reads the
// suite into the session's model. The result of TSD::init, or -1 when the folders cannot be made.
inline int load_sample_suite(session_t* session, const testsupport::TempDir& dir)
{
    if (testsupport::run_shell("mkdir -p '" + dir.file("pkg/packages") + "' '" + dir.file("tmp") + "'") != 0)
        return -1;
    for (const char* file : kSamplePackages)
        testsupport::write_file(dir.file("pkg/packages/") + file, "");
    testsupport::write_file(dir.file("pkg/mediaconfig.xml"), testsupport::read_file(kSampleSource + "/mediaconfig.xml"));
    env_set_string(session, "PACKAGE_DIR", dir.file("pkg"));
    env_set_string(session, "CONFIG_DIR", dir.file("pkg"));
    env_set_string(session, "TEMP_FOLDER", dir.file("tmp"));
    env_set_string(session, "MY_ARCH", "32e");
    session->tsd.m_session = session;
    return session->tsd.init();
}
