// inidb: small key-value line files kept in memory (`IniDb`).
//
// A file of lines "key<separator>value" is loaded into an ordered multimap when the object is
// built (when the file exists); entries of equal keys keep their order. The key is the text before
// the first separator (may be empty); the value is the rest of the line, separators and a final
// carriage return included. Lines without the separator are dropped. Nothing is written until
// `save`, which writes the whole file to a temporary name in the same directory, flushes it and
// renames it into place (file_replace), so a failed save, a kill or a power cut leaves the old
// file unchanged; a temporary file a killed save left is removed by the next save. The destructor never writes.
// Files are read back under the rule of records (trust_writers.h): a file that rule refuses loads
// no entry and is never written over by `save`.
// A key or value that would break the line format (a line feed, or a key holding the separator)
// is refused by `setValue`.
#pragma once

#include <map>
#include <string>

class IniDb {
public:
    // Builds the object for directory + "/" + file_name (normalised); loads the file if it exists.
    IniDb(const std::string& directory, const std::string& file_name, const std::string& separator);
    ~IniDb();

    // True when the file exists (stat succeeds).
    bool exists() const;
    // Empties the entries and reads the file; false when it cannot be opened.
    bool load();
    // Creates the directory (0755, parents included) and rewrites the whole file; false on failure
    // and for a file the rule of records refuses (left as it is).
    bool save();
    // Deletes the file; true when it was deleted. The entries in memory stay.
    bool purge();
    // Removes every entry with `key`; false for an empty key, otherwise true.
    bool purgeKey(const std::string& key);
    // Value of the first entry with `key`, "" when there is none.
    std::string value(const std::string& key) const;
    // With `replace` and an entry present, the first entry with `key` gets the value; otherwise a
    // new entry is added after the existing ones of that key. False (nothing changed) when the key
    // or value cannot be written as one line.
    bool setValue(const std::string& key, const std::string& value, bool replace);

    const std::string& filePath() const { return m_path; }
    const std::multimap<std::string, std::string>& entries() const { return m_entries; }

private:
    std::string m_directory;
    std::string m_path;
    std::string m_separator;
    std::multimap<std::string, std::string> m_entries;
};
