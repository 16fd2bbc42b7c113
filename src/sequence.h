// sequence: the wizard's main loop over the sequence documents of the package.
//
// Loading: "sequence.ini" in the container "_internal_" of the main store names candidate sequence
// documents ("text:file:condition" lines); `init_sequence` loads the first whose condition holds and
// which parses. Jumps load further documents into the same list (`get_sequence_file`).
//
// Building (`sequence_execute_container`): a sequence document's `layer` elements become layers
// (own store at CONFIG_DIR/<file>, document "<id>.xml", strings, files unpacked once into
// TEMP_FOLDER/<id>) and its `module` elements become steps (documents from the main store).
// Layer files never leave the layer folder: an id holding "/" or ".." and a record name with a
// leading "/" or a ".." component are refused with an error line; folders below the layer folder are
// created and entered without following symbolic links, and existing entries are never overwritten.
// An existing entry is reused only when no link is on its way and the running (or calling) user
// made it (tempfolder.h); otherwise the layer is not built. Files get the record's permission bits
// without set-user-ID, set-group-ID and sticky. No layer is built in a refused TEMP_FOLDER.
//
// Running: `sequence_execute` walks the steps; each step runs its own document and then the layer
// pass for the step's anchor. Step and layer documents choose a behaviour, run its actions
// (`action_execute`) and follow the transitions; the navigation stack of each sequence document
// (wizard.h) records the positions for back moves and for the return from the layers.
//
// Mistakes of the package end the wizard with an error that names the file, line or name at fault
// (`wizard_package_error`, wizard.h), instead of running on without a word or looping: a step
// document the store lacks or one (or a layer document) that does not parse, an action name no
// action of the document has, a step document whose chosen behaviour has no entry action, a step
// without `id` reaching its layer pass, a jump to a document that cannot be loaded, and a silent
// run that spins: it comes back to an action that failed, with nothing changed since it last ran it
// (the position, every property of the session and the layers, the selected and installed states of
// the components), within a second of that start, 20 times in a row. The first such return writes
// a warning line, once. A run that waits between its passes (a poll for a file, a process or the
// network, which lie outside that state) goes round as long as its package asks.
// Building the sequence reports the documents, and a shell plug-in action of any step (a file of
// the package store) whose plug-in file is missing, does not parse or leaves the called function
// undefined (shellexec_undefined_functions, asked once a file); the wizard then does not start.
//
// Ownership: every document (sequence, step, layer) is allocated here and released at the end of
// `sequence_execute`; layer stores stay open until the session goes.
#pragma once

#include <string>

#include "wizard.h"

struct session_t;
struct node_t;

// Loads the first usable document named by "sequence.ini". 0 when the file was read (whether or not a
// document was loaded); -1 for a null session or an unreadable file.
int init_sequence(session_t* session);
// Reads, parses and appends the document `file` of the container "_internal_". 0, or -1.
int get_sequence_file(session_t* session, std::string file);
// The same; on failure `failure` (when not null) says why, naming the file (and the line of an
// XML error).
int get_sequence_file(session_t* session, std::string file, std::string* failure);
// The first loaded item whose file name equals `file` byte for byte, or null.
seq_item_t* get_sequence_by_filename(session_t* session, const char* file);

// Builds the layers and then the steps of `item`. 0; -1 for a null argument or an empty CONFIG_DIR.
int sequence_execute_container(session_t* session, seq_item_t* item);

// Runs the wizard over the first loaded sequence. 0 after a run; -1 for a null session or when no
// sequence document is loaded.
int sequence_execute(session_t* session);
// Releases the documents of every loaded sequence, its steps and its layers (as the end of
// `sequence_execute` does); the step and layer texts that pointed into them are cleared.
void sequence_free_documents(session_t* session);
// Moves to the next step whose condition holds (the last step is entered untested).
void sequence_fwd(session_t* session, engine_state_t* state);
// Moves back to the newest visited stack entry (or the newest entry when none is visited).
void sequence_back(session_t* session, engine_state_t* state);
// Publishes CURRENT_STEP, CURRENT_STEP_TITLE, TOTAL_STEPS and TOTAL_STEP_TITLES; priority becomes -1.
void set_step_props(session_t* session, engine_state_t* state);

// Runs the current step's document, or the current layer's document for the position's anchor.
// The transition code (2, 4, 5, 6, 7); 0 for a null argument.
int sequence_execute_document(session_t* session, engine_state_t* state);
// Picks the finished action's transition; returns the next action's name and sets *code to 2, 4,
// 5, 6 or 7 when the document has to stop (left untouched otherwise).
std::string leave_action(session_t* session, node_t* action, engine_state_t* state, int* code);

// The layer pass for the position's anchor, from the position's layer on. A transition code.
int sequence_execute_layers(session_t* session, engine_state_t* state);
// One layer at the position's layer index. 0 when its condition fails, else the code of its
// document's last run (0 when it did not run).
int sequence_execute_layer(session_t* session, engine_state_t* state);

// The run-mode name layer behaviours answer: "cli_inst", "silent_inst", "cli_upgrade",
// "cli_uninst" or "silent_uninst".
std::string sequence_mode_name(session_t* session);
