// The JSON members of the store's objects (chat objects, message objects) as tables of fields:
// one table per object gives both the JSON tree and the JSON text, so that both always hold the
// same members, in the same order, with the same values.
#pragma once

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "isqlLite/sqlLiteUtil.h"
#include "iutils/jsonText.h"

namespace isqlLite {

// How a column becomes a JSON value; a NULL column is null in every kind.
enum class ColumnKind {
    Text,  // the column's text
    Bool,  // its integer, not 0
    Int,   // its integer
    Time,  // its time as RFC 3339 text (Row::GetTime)
};

struct JsonField {
    std::string_view key;  // printable ASCII needing no escape (JsonText::Key)
    int col;
    ColumnKind kind;
};

// Sets every field's member in object, in table order.
void AddFields(nlohmann::ordered_json& object, const Row& row, std::span<const JsonField> fields);

// Writes every field's member, separated by commas; with a comma before the first one too when
// first is false (the members continue an object already begun).
void WriteFields(iutils::JsonText& out, const Row& row, std::span<const JsonField> fields,
                 bool first);

}  // namespace isqlLite
