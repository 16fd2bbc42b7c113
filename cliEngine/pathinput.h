// pathinput: reading a path answer on the terminal, with line editing and TAB completion.
//
// `read_path` switches standard input out of canonical mode for the length of one answer (echo
// and the signal keys stay as they were), so that every key arrives at once: TAB completes the
// text over the directory it names (a unique match is completed, several are completed to their
// common beginning and listed in columns, an empty last component lists the whole directory),
// Backspace/Delete edit, the terminal's arrow-key sequences are swallowed and Enter ends the
// answer. Ctrl+D on an empty line ends the input as end of file does; on a line with text it is
// dropped. The answer is at most 4095 bytes (a longer one is cut, with a log line).
//
// Terminal settings: the saved settings are put back on every way out of a read: Enter, end of
// input, an interrupt that returns into the open dialog, and exit() called while a read waits,
// through an atexit hook; a handler that ends the process with _exit() calls
// pathinput_restore_terminal() first. When standard input is no terminal,
// no setting is read or applied and the same byte loop runs on the plain input.
//
// Reading bytes: bytes that stdio has already buffered for stdin are taken first, so this module
// and code that reads stdin through stdio see one stream. A byte reader returns 1 with a byte,
// 0 at end of input (end of file, or a terminal that is gone) and -1 when the wait was
// interrupted for the open dialog (only the dialog's own reader does that).
//
// Output: the line-erase sequence ESC "[2K\r" goes to standard error, everything else to standard
// output, flushed before every key is read. No state survives a call.
#pragma once

#include <string>

// Reads one path answer; the text typed, without the final newline. At end of input the text
// typed so far is returned.
std::string read_path();

// Puts the saved terminal settings back when a read is in non-canonical mode; nothing otherwise.
// Async-signal-safe: for an interrupt handler that ends the process with _exit.
void pathinput_restore_terminal();

// A text of n blanks; "" for n <= 0.
std::string make_padding(int n);

// ---- pieces shared with the terminal dialogs ----------------------------------------------------

// Reads one byte: 1 with *byte set, 0 at end of input, -1 when interrupted.
typedef int (*pathinput_reader_t)(unsigned char* byte);

// The plain reader: stdio's buffered bytes of stdin first, then read(2); EINTR is retried, any
// other failure (EIO of a vanished terminal) counts as end of input.
int pathinput_read_byte(unsigned char* byte);

// True when stdio holds bytes of stdin that have not been consumed yet.
bool pathinput_stdin_buffered();

// How one answer ended.
enum class pathinput_end { enter, closed, interrupted };

// The editing loop of read_path with a chosen byte reader. `text` receives the answer (cut to
// 4095 bytes after Enter); the terminal is restored before this returns, whatever the ending.
pathinput_end pathinput_read(std::string& text, pathinput_reader_t reader);
