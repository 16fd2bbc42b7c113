// The registry of partial download files: what a process registered goes when it exits or when its
// handlers remove everything, and a forked child never removes its parent's files.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "partfiles.h"
#include "test_support.h"

namespace {

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

TEST(PartFiles, RemovedOnExitAndByTheHandlersOnlyInTheirOwnProcess)
{
    testsupport::TempDir dir;
    const std::string parents = dir.file(".a.part-1");
    const int slot = partfiles_register(parents);
    ASSERT_GE(slot, 0);
    testsupport::write_file(parents, "partial");

    // A child that exits takes its own partial file and leaves its parent's.
    const std::string childs = dir.file(".b.part-2");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (partfiles_register(childs) < 0)
            _exit(3);
        testsupport::write_file(childs, "partial");
        exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(exists(childs));
    EXPECT_TRUE(exists(parents));

    // A released file is the caller's again; what is still registered goes with remove_all.
    const std::string kept = dir.file(".c.part-3");
    partfiles_release(partfiles_register(kept));
    testsupport::write_file(kept, "complete");
    partfiles_remove_all();
    EXPECT_FALSE(exists(parents));
    EXPECT_TRUE(exists(kept));
    partfiles_release(slot);  // already freed by the removal: nothing happens

    // Every slot taken: the next registration is refused, and a path the system could not open is
    // never taken.
    int slots[kPartfilesSlots];
    for (int& s : slots)
        ASSERT_GE(s = partfiles_register(dir.file(".x")), 0);
    EXPECT_EQ(partfiles_register(dir.file(".y")), -1);
    for (int s : slots)
        partfiles_release(s);
    EXPECT_EQ(partfiles_register(std::string(5000, 'p')), -1);
}

} // namespace
