// tessrez-tree: the run that undoes a journal, from its last record to its first.
#ifndef TESSREZ_TREE_UNDO_H
#define TESSREZ_TREE_UNDO_H

#include "tree/rules/settings.h"

// Gives back, from the last record of the journal that settings name to the first, every old value
// whose field still holds the new one; a field that holds neither is reported and left alone.
// Returns the exit status.
int undo_journal(const tree_options &settings);

// Stops an undo for a signal: the field in progress is given back, and no other; the undo then
// ends with 128 and the signal's number.
void stop_undo(int signal, const char *name);

#endif
