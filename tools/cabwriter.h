// cabwriter: builds package stores in memory, for the cabpack tool and for tests.
//
// Layout written (all numbers 64-bit big-endian):
//   AA AA AA AA | last record index | 2-byte gap | records | BB BB BB BB | data | trailer
// A record is fourteen fields, each preceded by a 2-byte gap (the field's number); a text field
// is its length and its bytes (length 0 = absent), a number field one value. The trailer holds
// the size of the table part (markers, index and records) and the size of the data area plus the
// trailer: their sum is the distance from the start marker to the end of the file.
//
// Header-only so that tests can build ordinary, truncated and hostile stores byte by byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cabwriter {

// One record as it is laid out; absent texts stay std::nullopt.
struct Record {
    std::optional<std::string> components, name, install_name, target_name, duplicated;
    int64_t type = 0;
    int64_t install_size = 0;
    std::optional<std::string> install_uid, group_id, attrs, cksum;
    int64_t store_size = 0;
    int64_t store_offset = 0;
    std::optional<std::string> condition;
};

inline void put_u64(std::string& out, uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

inline void put_gap(std::string& out, unsigned tag) {
    out.push_back(static_cast<char>((tag >> 8) & 0xFF));
    out.push_back(static_cast<char>(tag & 0xFF));
}

inline void put_text(std::string& out, unsigned tag, const std::optional<std::string>& text) {
    put_gap(out, tag);
    put_u64(out, text ? text->size() : 0);
    if (text) out += *text;
}

inline void put_number(std::string& out, unsigned tag, int64_t value) {
    put_gap(out, tag);
    put_u64(out, static_cast<uint64_t>(value));
}

inline std::string encode_record(const Record& r) {
    std::string out;
    put_text(out, 1, r.components);
    put_text(out, 2, r.name);
    put_text(out, 3, r.install_name);
    put_text(out, 4, r.target_name);
    put_text(out, 5, r.duplicated);
    put_number(out, 6, r.type);
    put_number(out, 7, r.install_size);
    put_text(out, 8, r.install_uid);
    put_text(out, 9, r.group_id);
    put_text(out, 10, r.attrs);
    put_text(out, 11, r.cksum);
    put_number(out, 12, r.store_size);
    put_number(out, 13, r.store_offset);
    put_text(out, 14, r.condition);
    return out;
}

// A whole store from ready records and data area; `index` is written as the last record index
// (normally records.size() - 1, -1 for none).
inline std::string encode_store(const std::vector<Record>& records, const std::string& data,
                                int64_t index) {
    std::string table("\xAA\xAA\xAA\xAA", 4);
    put_u64(table, static_cast<uint64_t>(index));
    put_gap(table, 0);
    for (const Record& r : records) table += encode_record(r);
    table.append("\xBB\xBB\xBB\xBB", 4);
    std::string out = table + data;
    put_u64(out, table.size());
    put_u64(out, data.size() + 16);
    return out;
}

// Simple additive checksum carried in the cksum field (the reader never verifies it).
inline std::string checksum(const std::string& content) {
    uint32_t sum = 0;
    for (unsigned char c : content) sum = sum * 31 + c;
    return std::to_string(sum);
}

// Collects files and lays them out; record 0 is an empty placeholder that no lookup matches.
class StoreBuilder {
public:
    // `components`: ";"-separated containers; `attrs`: octal permission digits or "".
    void add(const std::string& components, const std::string& name, const std::string& content,
             const std::string& attrs = "", const std::string& condition = "") {
        Record r;
        r.components = components;
        r.name = name;
        r.install_name = name;
        r.target_name = name;
        r.install_size = static_cast<int64_t>(content.size());
        r.store_size = r.install_size;
        r.store_offset = static_cast<int64_t>(data_.size());
        if (!attrs.empty()) r.attrs = attrs;
        r.cksum = checksum(content);
        if (!condition.empty()) r.condition = condition;
        records_.push_back(std::move(r));
        data_ += content;
    }

    std::string build() const {
        std::vector<Record> all;
        all.reserve(records_.size() + 1);
        all.push_back(Record{});  // record 0: never extracted by the reader
        all.insert(all.end(), records_.begin(), records_.end());
        return encode_store(all, data_, static_cast<int64_t>(all.size()) - 1);
    }

private:
    std::vector<Record> records_;
    std::string data_;
};

}  // namespace cabwriter
