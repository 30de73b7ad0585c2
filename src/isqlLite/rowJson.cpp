#include "isqlLite/rowJson.h"

#include <string>

namespace isqlLite {

namespace {

nlohmann::ordered_json value(const Row& row, const JsonField& field) {
    // Handled before the NULL test because GetTime itself reports NULL as no value; unreadable
    // text gives the zero time, not null.
    if (field.kind == ColumnKind::Time) {
        const auto t = row.GetTime(field.col);
        return t ? nlohmann::ordered_json(t->String()) : nlohmann::ordered_json(nullptr);
    }
    if (row.IsNull(field.col))
        return nullptr;
    switch (field.kind) {
        case ColumnKind::Text:
            return row.Text(field.col);
        case ColumnKind::Bool:
            return row.Bool(field.col);
        case ColumnKind::Int:
            return row.Int(field.col);
        case ColumnKind::Time:
            break;
    }
    return nullptr;
}

void writeValue(iutils::JsonText& out, const Row& row, const JsonField& field) {
    if (field.kind == ColumnKind::Time) {
        const auto t = row.GetTime(field.col);
        if (t)
            out.Time(*t);
        else
            out.Null();
        return;
    }
    if (row.IsNull(field.col)) {
        out.Null();
        return;
    }
    switch (field.kind) {
        case ColumnKind::Text:
            out.String(row.TextView(field.col));
            break;
        case ColumnKind::Bool:
            out.Bool(row.Bool(field.col));
            break;
        case ColumnKind::Int:
            out.Int(row.Int(field.col));
            break;
        case ColumnKind::Time:
            break;
    }
}

}  // namespace

void AddFields(nlohmann::ordered_json& object, const Row& row, std::span<const JsonField> fields) {
    for (const auto& field : fields)
        object[std::string(field.key)] = value(row, field);
}

void WriteFields(iutils::JsonText& out, const Row& row, std::span<const JsonField> fields,
                 bool first) {
    for (const auto& field : fields) {
        // With first false, two integer fields give ,"a":1,"b":2 and with first true the leading
        // comma is missing.
        if (!first)
            out.Raw(",");
        first = false;
        out.Key(field.key);
        writeValue(out, row, field);
    }
}

}  // namespace isqlLite
