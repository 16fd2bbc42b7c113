// cli_tsd: the two-level product and component selection on the terminal.
//
// The dialog document of the package shows TSD_TITLE, TSD_DESC and TSD_TEXT and accepts the
// answers of TSD_VAL_LIST (and "1", which it offers itself: finish at the product level, back at
// the component level). After each answer the package calls the action
// "kest_tool_selection_dialog_act", which reads the answer from HANDLE, applies it to the session's
// product model through the selection rules and prepares the next screen; TSD_TODO "finish" ends
// the selection.
//
// State between calls lives in properties only: P_INDEX ("-1" the product level, else the dyn id
// of the product shown), TSD_MAP (the previous screen's answers as "number,dyn id;" entries; empty
// before the first screen of a cycle and after finishing), TSD_LEVEL ("0"/"1"). Every preparation
// replaces TSD_TEXT, TSD_MAP, TSD_VAL_LIST and TSD_LEVEL whole. Numbered lines start at 2.
//
// Texts: the titles, descriptions, markers and install-type labels are expanded (with command
// execution) when a screen is prepared; the size lines keep their ${key} references for the
// dialog's own expansion. Product and component names are put into TSD_TEXT as the model holds
// them, and the dialog expands TSD_TEXT when it shows it: names from outside the package must not
// hold expansion text (externally hosted components' proxy files are checked for that).
#pragma once

class Component;
struct session_t;

// Action "kest_tool_selection_dialog_act". 0 on every normal path; -1 for an empty P_INDEX, a
// missing product at the component level, or an answered component that is missing (the previous
// screen's properties then stay).
extern "C" int kest_tool_selection_dialog_act(session_t* session);

// Prepares the product-level screen. 0.
int prepare_product_level_dialog(session_t* session);
// Prepares the component-level screen of the product. 0; -1 (logged, nothing changed) without a
// product.
int prepare_component_level_dialog(session_t* session, Component* product);
