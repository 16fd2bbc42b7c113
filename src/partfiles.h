// partfiles: the partial download files of this process, removed on every way out.
//
// A transfer writes into a partial file beside its destination and renames it into place only
// when it is complete (webchannel.h). While such a file exists its path is registered here, so that
// an end of the process that unwinds nothing still removes it: `partfiles_remove_all` is called by
// the termination and interrupt handlers and runs at exit. It is async-signal-safe: the paths lie in
// slots reserved up front, each claimed and freed by atomic exchanges, so it never allocates, never
// locks and never reads a slot that is being written; it may run on any thread while another one
// registers or releases.
//
// Only the process that registered a path removes it (a forked child that exits never does). At
// most `kPartfilesSlots` paths are registered at once; a path of PATH_MAX bytes or more cannot be
// (the system could not open it either).
#pragma once

#include <string>

constexpr int kPartfilesSlots = 64;

// Registers `path` before the file is created. The slot number, or -1 when every slot is taken or
// the path is too long; the caller must not create the file then.
int partfiles_register(const std::string& path);
// Forgets the slot once its file was renamed into place or removed; -1 does nothing.
void partfiles_release(int slot);
// Unlinks every registered file of this process and frees the slots. Async-signal-safe.
void partfiles_remove_all();
