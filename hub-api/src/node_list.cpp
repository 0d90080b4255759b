#include "node_list.h"

#include <nlohmann/json.hpp>

namespace ostrel::hub {

Result<std::string> registered_nodes_body(PgConnection& conn) {
    // Times leave the database as text in UTC, so the answer does not depend on the server's time zone.
    const auto rows = TRY(conn.exec(
        R"sql(SELECT name, node_type,
                     to_char(registered_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
                     to_char(last_seen_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"')
              FROM nodes ORDER BY name COLLATE "C", id LIMIT $1)sql",
        {std::to_string(kMaxListedNodes)}));
    auto nodes = nlohmann::ordered_json::array();
    for (int row = 0; row < rows.rows(); ++row) {
        nlohmann::ordered_json node;
        node["name"] = rows.value(row, 0);
        node["type"] = rows.value(row, 1);
        node["registered_at"] = rows.value(row, 2);
        node["last_seen_at"] =
            rows.is_null(row, 3) ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(rows.value(row, 3));
        nodes.push_back(std::move(node));
    }
    nlohmann::ordered_json body;
    body["nodes"] = std::move(nodes);
    // Names were checked when the nodes registered; a stray byte is replaced rather than failing the list.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ostrel::hub
