#pragma once
// The launcher's settings records read as checked values: a record that does not read as its type or
// lies outside its range logs a warning that names the record and its value, and its default is used;
// an empty record gives the default without a word. Free functions; the GUI thread (they read the
// environment's settings).

#include <string>

class CKyrUcEnv;

// The record's text, looked up by its name: settings that were never loaded (tests without a settings
// file) have no table of names to look an id up in. Empty without an environment or settings.
std::string KyrUcRecordText(CKyrUcEnv* env, int record);
// Logs that the record's value is not what was expected, and what is used in its place.
void KyrUcRefuseRecord(int record, const std::string& value, const std::string& expected, const std::string& used);
// A whole number from minimum to maximum.
int KyrUcRecordCount(CKyrUcEnv* env, int record, int minimum, int maximum, int defaultValue);
