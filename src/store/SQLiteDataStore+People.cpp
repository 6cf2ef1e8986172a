/*
 * Keeps people and their roles in movies and shows: people holds one record per person, and
 * movie_people and show_people link them to titles with a role, a character and a position.
 * Writing goes through linkPeople, which finds or creates each person by name and then adds the
 * link, all inside one AtomicChange. Reading joins the links back to people, one title at a time
 * or for a batch of ids. Those reads share one order: by cast position, with missing positions
 * last, then by name.
 */
#include <fmt/format.h>

#include "store/SQLiteDataStore.h"
#include "store/SQLiteStatement.h"
#include "store/StoreConnection.h"

namespace marquelle {

// The name alone identifies a person, so two people with the same name share one record, even if
// their external ids differ. Returns the id of the existing or new row.
std::int64_t WriteTransaction::getOrCreatePerson(const std::string& name, const std::optional<std::string>& photoUrl,
                                                 const std::optional<std::string>& externalId,
                                                 const std::optional<std::string>& externalSource) {
  // Set only when a row is inserted, so the log line after the guarded call reports new people and
  // stays silent for known ones.
  std::optional<std::int64_t> createdId;
  const std::int64_t id = guarded("Failed to get or create person: ", [&]() -> std::int64_t {
    std::optional<std::int64_t> found;
    {
      // The inner block ends this lease before the update or insert begins, so the select is not
      // left open halfway through its rows during the write.
      StatementLease selectLease = cachedStatement("SELECT id FROM people WHERE name = ?");
      SQLiteStatement& select = selectLease.statement;
      select.bindAll(name);
      if (select.step()) found = select.integerColumn(0);
    }
    if (found) {
      // A later sighting only fills in what is still missing; an external source alone is not
      // worth a write.
      if (photoUrl || externalId) {
        // COALESCE keeps a stored value and takes the new one only where the column is null. With
        // no stored photo and the stored id "12", a call bringing a photo and the id "99" adds the
        // photo and leaves "12" in place.
        StatementLease fillLease = cachedStatement(
            "UPDATE people SET photo_url = COALESCE(photo_url, ?), external_id = "
            "COALESCE(external_id, ?), external_source = COALESCE(external_source, ?) WHERE id = ?");
        SQLiteStatement& fill = fillLease.statement;
        fill.bindAll(photoUrl, externalId, externalSource, *found);
        fill.run();
      }
      return *found;
    }
    StatementLease insertLease =
        cachedStatement("INSERT INTO people (name, photo_url, external_id, external_source) VALUES (?, ?, ?, ?)");
    SQLiteStatement& insert = insertLease.statement;
    insert.bindAll(name, photoUrl, externalId, externalSource);
    insert.run();
    // Taken directly after the insert, before another insert on the connection can change it.
    createdId = connection().lastInsertRowId();
    return *createdId;
  });
  if (createdId) logger_.debug(fmt::format("Created person: {} (id: {})", name, id));
  return id;
}

// Shared by movies and shows, which differ only in the SQL, the noun for the log and the failure
// text. linkSql must take five values in this order: title id, person id, role, character, cast
// position.
void WriteTransaction::linkPeople(std::string_view linkSql, std::string_view noun, std::string_view failureText,
                                  std::int64_t titleId, const std::vector<CastMemberInfo>& castMembers,
                                  const std::string& role) {
  try {
    // All of the cast or none of it: the transaction rolls back (in its destructor, before the
    // failure is logged) on any failure after BEGIN.
    AtomicChange transaction(*this);
    for (const auto& member : castMembers) {
      // The name is the key for finding a person, so nameless entries would all end up sharing one
      // record; they are left out and the rest of the cast continues.
      if (member.name.empty()) continue;
      // Runs inside the AtomicChange, so people created for this cast are rolled back together
      // with the links if a later member fails.
      const std::int64_t personId =
          getOrCreatePerson(member.name, member.photoUrl, member.externalId, member.externalSource);
      StatementLease linkLease = cachedStatement(linkSql);
      SQLiteStatement& link = linkLease.statement;
      link.bindAll(titleId, personId, role, member.character, member.order);
      link.run();
    }
    // Must come after the whole loop: leaving the block without it undoes everything written since
    // BEGIN.
    transaction.commit();
  } catch (const std::exception& e) {
    // Errors already raised by getOrCreatePerson also pass through here, so the caller sees the
    // failure text of the movie or show being linked.
    throw queryFailure(failureText, e);
  }
  logger_.debug(fmt::format("Linked {} cast member(s) to {} {} with role {}", castMembers.size(), noun, titleId, role));
}

// OR REPLACE deletes a row that clashes on a unique key and inserts the new one, so a repeated
// link takes the latest character and position. Links of members missing from the new list stay;
// deleteMoviePeople clears them.
void WriteTransaction::linkPeopleToMovie(std::int64_t movieId, const std::vector<CastMemberInfo>& castMembers,
                                         const std::string& role) {
  linkPeople(
      "INSERT OR REPLACE INTO movie_people (movie_id, person_id, role, character_name, cast_order) "
      "VALUES (?, ?, ?, ?, ?)",
      "movie", "Failed to link people to movie: ", movieId, castMembers, role);
}

void WriteTransaction::linkPeopleToShow(std::int64_t showId, const std::vector<CastMemberInfo>& castMembers,
                                        const std::string& role) {
  linkPeople(
      "INSERT OR REPLACE INTO show_people (show_id, person_id, role, character_name, cast_order) "
      "VALUES (?, ?, ?, ?, ?)",
      "show", "Failed to link people to show: ", showId, castMembers, role);
}

namespace {

// Expects name, character and photo URL at positions 0, 1 and 2, which both cast queries below
// select in that order.
std::vector<CastMemberDetail> readCastMembers(SQLiteStatement& statement) {
  std::vector<CastMemberDetail> members;
  while (statement.step()) {
    auto name = statement.textColumn(0);
    // The name is the only required part, so a row without one is skipped, while a missing
    // character or photo stays an empty optional.
    if (!name) continue;
    members.push_back(CastMemberDetail{std::move(*name), statement.textColumn(1), statement.textColumn(2)});
  }
  return members;
}

std::vector<std::string> namesOf(const std::vector<CastMemberDetail>& members) {
  std::vector<std::string> names;
  names.reserve(members.size());
  for (const auto& member : members) names.push_back(member.name);
  return names;
}

}  // namespace

// Cast members without a position are sorted as if they had 999999, which puts them after the
// usual small numbers; without COALESCE, SQLite would list nulls first. Equal positions fall back
// to the name, so the order stays stable.
std::vector<CastMemberDetail> StoreReader::getCastMembersForMovie(std::int64_t movieId, const std::string& role) {
  return guarded("Failed to get cast members for movie: ", [&] {
    StatementLease statementLease = cachedStatement(
        "SELECT p.name, mp.character_name, p.photo_url\nFROM movie_people mp\n"
        "JOIN people p ON p.id = mp.person_id\nWHERE mp.movie_id = ? AND mp.role = ?\n"
        "ORDER BY COALESCE(mp.cast_order, 999999) ASC, p.name ASC");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(movieId, role);
    return readCastMembers(statement);
  });
}

std::vector<CastMemberDetail> StoreReader::getCastMembersForShow(std::int64_t showId, const std::string& role) {
  return guarded("Failed to get cast members for show: ", [&] {
    StatementLease statementLease = cachedStatement(
        "SELECT p.name, sp.character_name, p.photo_url\nFROM show_people sp\n"
        "JOIN people p ON p.id = sp.person_id\nWHERE sp.show_id = ? AND sp.role = ?\n"
        "ORDER BY COALESCE(sp.cast_order, 999999) ASC, p.name ASC");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(showId, role);
    return readCastMembers(statement);
  });
}

// Goes through the detailed query so that the names come in the same order as the full cast list.
std::vector<std::string> StoreReader::getCastNamesForMovie(std::int64_t movieId, const std::string& role) {
  return namesOf(getCastMembersForMovie(movieId, role));
}

std::vector<std::string> StoreReader::getCastNamesForShow(std::int64_t showId, const std::string& role) {
  return namesOf(getCastMembersForShow(showId, role));
}

// Removes the movie's links in every role, not only the cast. The people rows stay, since other
// titles may refer to them.
void WriteTransaction::deleteMoviePeople(std::int64_t movieId) {
  guarded("Failed to delete movie people: ", [&] {
    StatementLease statementLease = cachedStatement("DELETE FROM movie_people WHERE movie_id = ?");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(movieId);
    statement.run();
  });
  logger_.info(fmt::format("Deleted people for movie {}", movieId));
}

void WriteTransaction::deleteShowPeople(std::int64_t showId) {
  guarded("Failed to delete show people: ", [&] {
    StatementLease statementLease = cachedStatement("DELETE FROM show_people WHERE show_id = ?");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(showId);
    statement.run();
  });
  logger_.info(fmt::format("Deleted people for show {}", showId));
}

// Lists people with at least one link in the role 'cast', in a movie or a show; those linked only
// in other roles are left out. EXISTS tests for a link without multiplying rows, so a person in
// ten movies still appears once.
std::vector<std::string> StoreReader::getAllCastMembers() {
  auto names = guarded("Failed to get all cast members: ", [&] {
    StatementLease statementLease = cachedStatement(
        "SELECT DISTINCT p.name FROM people p\n"
        "WHERE EXISTS (SELECT 1 FROM movie_people mp WHERE mp.person_id = p.id AND mp.role = 'cast')\n"
        "   OR EXISTS (SELECT 1 FROM show_people sp WHERE sp.person_id = p.id AND sp.role = 'cast')\n"
        "ORDER BY p.name");
    SQLiteStatement& statement = statementLease.statement;
    return readTexts(statement);
  });
  logger_.debug(fmt::format("Retrieved {} cast members", names.size()));
  return names;
}

// An unknown name and a known person without a photo both give an empty optional.
std::optional<std::string> StoreReader::getPersonPhotoUrl(const std::string& name) {
  return guarded("Failed to get person photo URL: ", [&]() -> std::optional<std::string> {
    StatementLease statementLease = cachedStatement("SELECT photo_url FROM people WHERE name = ?");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(name);
    if (!statement.step()) return std::nullopt;
    return statement.textColumn(0);
  });
}

// Fetches the names for many movies with one query instead of one per movie. A movie with nobody
// in the role yields no rows, so callers should be ready for an id that has no entry.
std::map<std::int64_t, std::vector<std::string>> StoreReader::getPeopleBatchForMovies(
    const std::vector<std::int64_t>& movieIds, const std::string& role) {
  // Returns before building the SQL, as there would be no ids to put in the IN list.
  if (movieIds.empty()) return {};
  return guarded("Failed to batch get people for movies: ", [&] {
    StatementLease statementLease =
        cachedStatement(fmt::format("SELECT mp.movie_id, p.name\nFROM movie_people mp\n"
                                    "INNER JOIN people p ON mp.person_id = p.id\n"
                                    "WHERE mp.movie_id IN ({}) AND mp.role = ?\n"
                                    "ORDER BY mp.movie_id, COALESCE(mp.cast_order, 999999) ASC, p.name ASC",
                                    placeholderList(movieIds.size())));
    SQLiteStatement& statement = statementLease.statement;
    // The ids come first in the text and the role after them: for ids 7 and 9, parameters 1 and 2
    // are the ids and 3 is the role. Each id uses up one parameter, and SQLite caps how many a
    // statement may have.
    int index = 1;
    for (const auto id : movieIds) statement.bind(index++, id);
    statement.bind(index, role);
    return readNamesById(statement);
  });
}

// The counterpart for shows; the sorting matches the movie version, so keep the two queries in
// step.
std::map<std::int64_t, std::vector<std::string>> StoreReader::getPeopleBatchForShows(
    const std::vector<std::int64_t>& showIds, const std::string& role) {
  if (showIds.empty()) return {};
  return guarded("Failed to batch get people for shows: ", [&] {
    StatementLease statementLease =
        cachedStatement(fmt::format("SELECT sp.show_id, p.name\nFROM show_people sp\n"
                                    "INNER JOIN people p ON sp.person_id = p.id\n"
                                    "WHERE sp.show_id IN ({}) AND sp.role = ?\n"
                                    "ORDER BY sp.show_id, COALESCE(sp.cast_order, 999999) ASC, p.name ASC",
                                    placeholderList(showIds.size())));
    SQLiteStatement& statement = statementLease.statement;
    int index = 1;
    for (const auto id : showIds) statement.bind(index++, id);
    // After the loop, index stands one past the last id, which is the placeholder for the role.
    statement.bind(index, role);
    return readNamesById(statement);
  });
}

}  // namespace marquelle
