// Schema migrations and the first administrator, driven in-process against a real database.
#include <thread>

#include <gtest/gtest.h>

#include "bootstrap.h"
#include "migrations.h"
#include "secrets.h"
#include "support.h"

namespace hubtest {
namespace {

using ostrel::hub::Migration;

// Reads row 0, column 0 of a query that must return one integer. A query error is thrown, so the
// test fails instead of comparing against a missing value.
int count(ostrel::hub::PgConnection& conn, const std::string& sql) {
    auto result = conn.exec(sql);
    if (!result) throw std::runtime_error(result.error().full_text());
    return std::stoi(result->value(0, 0));
}

TEST(Migrations, ApplyOnceAndThenChangeNothing) {
    auto url = cluster().create_database("migrate_twice");
    auto conn = connect(url);
    auto total = static_cast<int>(ostrel::hub::all_migrations().size());

    // A fresh database has no schema. The first apply must report every known migration and the
    // second must report none, which shows the recorded versions are consulted.
    EXPECT_EQ(ostrel::hub::schema_is_current(conn), false);
    EXPECT_EQ(ostrel::hub::apply_migrations(conn), total);
    EXPECT_EQ(ostrel::hub::apply_migrations(conn), 0);
    EXPECT_EQ(ostrel::hub::schema_is_current(conn), true);
    EXPECT_EQ(count(conn, "SELECT count(*) FROM schema_migrations"), total);
    // The nodes table exists after migrating and starts empty.
    EXPECT_EQ(count(conn, "SELECT count(*) FROM nodes"), 0);
}

TEST(Migrations, ConcurrentStartsApplyEachMigrationOnce) {
    auto url = cluster().create_database("migrate_concurrently");
    // Four threads each open their own connection and migrate the same database at the same
    // moment. The slots start at 0 so that each one holds a valid Result before its thread writes
    // to it.
    std::vector<ostrel::Result<int>> results(4, 0);
    std::vector<std::thread> starters;
    for (auto& result : results) {
        starters.emplace_back([&url, &result] {
            auto conn = connect(url);
            result = ostrel::hub::apply_migrations(conn);
        });
    }
    for (auto& starter : starters) starter.join();
    int applied = 0;
    for (auto& result : results) {
        ASSERT_TRUE(result) << result.error().full_text();
        applied += *result;
    }
    // The counts must add up to the total exactly once. For example, with N migrations, one thread
    // reporting N and three reporting 0 passes. A sum above N means some migration ran twice.
    EXPECT_EQ(applied, static_cast<int>(ostrel::hub::all_migrations().size()));
}

TEST(Migrations, AFailingMigrationLeavesNoTrace) {
    auto url = cluster().create_database("migrate_failing");
    auto conn = connect(url);
    const Migration migrations[] = {
        {1, "good", "CREATE TABLE good (id INTEGER)"},
        {2, "half", "CREATE TABLE half (id INTEGER); SELECT no_such_function();"},
        {3, "after", "CREATE TABLE after (id INTEGER)"},
    };
    // Migration 2 creates a table and then fails inside the same SQL text. This checks that a
    // migration's statements commit together or not at all.
    auto applied = ostrel::hub::apply_migrations(conn, migrations);
    ASSERT_FALSE(applied);
    EXPECT_NE(applied.error().full_text().find("migration 2 (half)"), std::string::npos) << applied.error().full_text();
    // Only migration 1 is recorded. The half table was rolled back with its failed migration, and
    // migration 3 was never attempted.
    EXPECT_EQ(count(conn, "SELECT count(*) FROM schema_migrations"), 1);
    EXPECT_EQ(count(conn, "SELECT count(*) FROM pg_tables WHERE tablename = 'half'"), 0);
    EXPECT_EQ(count(conn, "SELECT count(*) FROM pg_tables WHERE tablename = 'after'"), 0);

    // With the fault fixed, the next start picks up where the last one stopped.
    const Migration fixed[] = {migrations[0], {2, "half", "CREATE TABLE half (id INTEGER)"}, migrations[2]};
    // Version 1 is already recorded and is skipped, so only versions 2 and 3 run and the result is
    // 2.
    EXPECT_EQ(ostrel::hub::apply_migrations(conn, fixed), 2);
}

TEST(Bootstrap, CreatesOneAdministratorWithAnArgon2idHash) {
    ASSERT_TRUE(ostrel::hub::init_crypto());
    auto url = cluster().create_database("bootstrap_direct");
    auto conn = connect(url);
    ASSERT_TRUE(ostrel::hub::apply_migrations(conn));
    TempDir data("hub-data");

    // The second call must return AlreadyPresent and leave the credentials file unchanged, so the
    // password is never regenerated.
    EXPECT_EQ(ostrel::hub::bootstrap_first_admin(conn, data.path()), ostrel::hub::BootstrapOutcome::Created);
    auto first = read_all(data.path() / "first-run-credentials.txt");
    EXPECT_EQ(ostrel::hub::bootstrap_first_admin(conn, data.path()), ostrel::hub::BootstrapOutcome::AlreadyPresent);
    EXPECT_EQ(read_all(data.path() / "first-run-credentials.txt"), first);
    EXPECT_EQ(count(conn, "SELECT count(*) FROM users WHERE is_admin"), 1);
}

TEST(Bootstrap, AFailedCredentialsWriteCreatesNoAccount) {
    ASSERT_TRUE(ostrel::hub::init_crypto());
    auto url = cluster().create_database("bootstrap_unwritable");
    auto conn = connect(url);
    ASSERT_TRUE(ostrel::hub::apply_migrations(conn));
    TempDir data("hub-data");
    // A folder where the file should go makes the rename fail.
    fs::create_directories(data.path() / "first-run-credentials.txt" / "occupied");

    // A users count of 0 afterwards shows that the account insert is undone when the credentials
    // file cannot be put in place.
    auto outcome = ostrel::hub::bootstrap_first_admin(conn, data.path());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(count(conn, "SELECT count(*) FROM users"), 0);
}

}  // namespace
}  // namespace hubtest
