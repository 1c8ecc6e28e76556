// Every node class registered for the statement-tree stream has its stream form: one sample of
// each, built by the parser from the statements below, is written, read back and written
// again, and must come back as the same node. A class that is registered and met in none of
// the samples fails the test by name: a new node class adds a statement that builds it to
// kSamples (a class that no walk reaches to kBareSamples; a class whose nodes refuse the stream
// to kRefused with its message). An abstract class has no nodes to write.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/parser/krsqlParse.h"
#include "platform/rtl/SysUtils.h"

namespace sqltest {
namespace {

using namespace kr;

// Statements whose trees hold, between them, a node of every registered class.
const char* const kSamples[] = {
    // Queries and their parts.
    "SELECT DISTINCT a AS x, t.b, *, t.* FROM t AS s WHERE a = 1 AND NOT (b <> 2 OR c < 3) "
    "GROUP BY a HAVING COUNT(*) > 1 ORDER BY 1 DESC, b ASC;",
    "SELECT TOP 5 a FROM t ORDER BY a;",
    "SELECT COUNT(DISTINCT a), SUM(a), AVG(b), MIN(c), MAX(d), LIST(e), STD(f), MED(g) FROM t;",
    "SELECT * FROM t INNER JOIN u ON t.a = u.a LEFT OUTER JOIN v USING (b) CROSS JOIN w "
    "RIGHT JOIN x ON 1 = 1 FULL OUTER JOIN y ON TRUE NATURAL JOIN z;",
    "SELECT * FROM t UNION ALL SELECT * FROM u EXCEPT SELECT * FROM v INTERSECT SELECT * FROM w;",
    "SELECT * FROM (SELECT a FROM t) AS d (x);",
    "SELECT a FROM t WHERE a IN (1, 2) AND b NOT IN (SELECT b FROM u) AND EXISTS (SELECT * "
    "FROM v) AND c BETWEEN 1 AND 2 AND d LIKE 'x%' ESCAPE '!' AND e IS NULL AND f IS NOT "
    "NULL AND g = ANY (SELECT g FROM w) AND h > ALL (SELECT h FROM w) AND UNIQUE (SELECT * "
    "FROM w) AND i MATCH (SELECT i FROM w) AND k IS TRUE;",
    "SELECT a FROM t WHERE a IN ((SELECT MAX(a) FROM u), -a + b * c / d - e || 'x', "
    "CASE a WHEN 1 THEN 'x' ELSE 'y' END, CASE WHEN a = 1 THEN 1 END, CAST(a AS VARCHAR(10)), "
    "COALESCE(a, b), NULLIF(a, b), U&'x', EXTRACT(YEAR FROM d), SUBSTRING(s FROM 1 FOR 2), "
    "TRIM(BOTH ' ' FROM s), "
    "POSITION('a' IN s), UPPER(s), LOWER(s), CHAR_LENGTH(s), OCTET_LENGTH(s), SYSTEM_ROW#, "
    "CURRENT_DATE, CURRENT_TIME, CURRENT_TIMESTAMP, CURRENT_USER);",
    "SELECT a FROM t WHERE a IN (1, 1.5, 2E3, 'x', N'y', TRUE, NULL, DATE '2020-01-02', TIME "
    "'10:11:12', TIMESTAMP '2020-01-02 10:11:12', X'0A0B', INTERVAL '1' DAY, "
    "GUID '{B5E4A7C0-3C4D-4D5E-8F90-A1B2C3D4E5F6}');",
    // Data changes, definitions and transactions.
    "INSERT INTO t (a, b) VALUES (1, DEFAULT), (2, NULL);",
    "INSERT INTO t SELECT * FROM u;",
    "INSERT INTO t DEFAULT VALUES;",
    "UPDATE t SET a = a + 1, b = DEFAULT WHERE c = 1;",
    "DELETE FROM t WHERE a = 1;",
    "CREATE TABLE t (a INTEGER NOT NULL PRIMARY KEY, b VARCHAR(10) DEFAULT 'x' UNIQUE CHECK (b "
    "<> ''), c INT REFERENCES u (c) ON DELETE CASCADE, d CHAR(4) COLLATE 'x', "
    "CONSTRAINT k FOREIGN KEY (a, c) REFERENCES v (a, c), CHECK (a > 0), LIKE w);",
    "CREATE TABLE t2 (a) AS (SELECT a FROM t) WITH NO DATA;",
    "CREATE UNIQUE INDEX i ON t (a DESC, b COLLATE 'x' IGNORE CASE);",
    "DROP INDEX t.i;",
    "DROP TABLE IF EXISTS t;",
    "ALTER TABLE t ADD COLUMN e INTEGER;",
    "ALTER TABLE t ADD CONSTRAINT c1 UNIQUE (a);",
    "ALTER TABLE t ALTER COLUMN a SET DEFAULT 1;",
    "ALTER TABLE t DROP CONSTRAINT c1;",
    "START TRANSACTION;",
    "COMMIT;",
    "ROLLBACK;",
    "SET PASSWORDS ADD 'x';",
    // Views, routines, triggers and procedural statements.
    "CREATE VIEW v (a) DESCRIPTION 'x' AS SELECT a FROM t;",
    "DROP VIEW IF EXISTS v;",
    "CREATE PROCEDURE p (IN a INT, OUT b INT) MODIFIES SQL DATA BEGIN DECLARE c INT DEFAULT 1; "
    "SET b = a + c; IF a = 1 THEN LEAVE; ELSEIF a = 2 THEN ITERATE; ELSE SET b = 0; END IF; "
    "WHILE b < 3 DO SET b = b + 1; END WHILE; REPEAT SET b = b - 1; UNTIL b < 0 END REPEAT; "
    "LOGMESSAGE(a, b); TRY SIGNAL 'x'; CATCH TRUE SET b = 1; END; CALL q(a, b); END;",
    "DROP PROCEDURE IF EXISTS p;",
    "RETURN a + 1;",
    "CREATE TRIGGER tr AFTER INSERT, UPDATE OF a, b ON t REFERENCING OLD AS o NEW AS n WHEN (a "
    "> 1) BEGIN INSERT INTO u VALUES (1); END;",
    "DROP TRIGGER IF EXISTS d.tr;",
    "ASSERT TABLE a = TABLE b IGNORE ORDER;",
    "CREATE FUNCTION f (a BYTE, s VARCHAR(10)) RETURNS INTEGER DESCRIPTION 'x' RETURN a + 1;",
    "CREATE FUNCTION g (m INTEGER) RETURNS TABLE READS SQL DATA RETURN SELECT * FROM t WHERE a > "
    "m;",
    "SELECT * FROM t WHERE CONTAINS(ft, 'a' AND NOT 'b' OR 'c');",
};

// Every node of the tree, with its sub-queries.
// Every node of the tree, with its sub-queries, and the lists that hold them.
void Collect(TkrSqlNode& root, std::map<std::string, TkrSqlNode*>& samples) {
  samples.emplace(root.ClassName(), &root);
  root.ForEachNode(
      [](void* userData, TkrSqlNode* node, void*) {
        auto& found = *static_cast<std::map<std::string, TkrSqlNode*>*>(userData);
        found.emplace(node->ClassName(), node);
        if (node->Parent()) found.emplace(node->Parent()->ClassName(), node->Parent());
      },
      &samples, nullptr, true);
}

// Classes whose nodes no walk of a statement reaches (the items of these lists hang under the
// lists' owners; the index columns and compare flags are not walked): a bare node of the
// class is their sample.
const char* const kBareSamples[] = {
    "TkrSqlSimpleExpressionList", "TkrSqlValueListList",
    "TkrSqlUpdateList",           "TkrSqlUsingList",
    "TkrSqlWhenClauseList",       "TkrSqlSimpleWhenClauseList",
    "TkrSqlIndexElement",         "TkrSqlCompareFlags",
    "TkrSqlNullLiteral",
};

// Classes whose nodes refuse the stream, with a statement that builds one and the refusal.
const struct {
  const char* nodeClass;
  const char* sample;
  const char* message;
} kRefused[] = {
    {"TkrSqlFacParm", "SELECT a FROM t WHERE a = ?;",
     ":-style parameter references cannot be streamed"},
};

// The node's text, or the failure that answers in its place.
std::string TextOf(const TkrSqlNode& node) {
  try {
    return rtl::WideToAnsi(node.GetSqlText());
  } catch (const std::exception& e) {
    return std::string("<raised> ") + e.what();
  }
}

TEST(SqlStreamRegistryTest, EveryRegisteredClassRoundTripsThroughTheStream) {
  std::vector<TkrSqlParsedText> parsed;
  std::map<std::string, TkrSqlNode*> samples;
  for (const char* text : kSamples) {
    SCOPED_TRACE(text);
    try {
      parsed.push_back(krSqlParse(rtl::AnsiToWide(text)));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the sample does not parse: " << e.what();
      continue;
    }
    TkrSqlBlock& block = *parsed.back().Block;
    ASSERT_GT(block.StatementCount(), 0);
    samples.emplace(block.ClassName(), &block);
    for (int i = 0; i < block.StatementCount(); ++i) Collect(*block.Statement(i), samples);
  }
  std::vector<TkrSqlNodePtr> bare;
  for (const char* name : kBareSamples) {
    bare.push_back(krSqlCreatePSMNode(name, nullptr));
    samples.emplace(name, bare.back().get());
  }
  for (const auto& r : kRefused) {
    SCOPED_TRACE(r.sample);
    TkrSqlParsedText refused = krSqlParse(rtl::AnsiToWide(r.sample));
    std::map<std::string, TkrSqlNode*> found;
    Collect(*refused.Block, found);
    ASSERT_EQ(found.count(r.nodeClass), 1u);
    std::string message;
    try {
      krSqlSaveTree(*found[r.nodeClass]);
    } catch (const std::exception& e) {
      message = e.what();
    }
    EXPECT_NE(message.find(r.message), std::string::npos) << message;
    samples.erase(r.nodeClass);
  }
  for (TkrSqlNodeClass nodeClass : krSqlRegisteredPSMClasses()) {
    const std::string name = nodeClass->name;
    SCOPED_TRACE(name);
    bool refused = false;
    for (const auto& r : kRefused) refused = refused || name == r.nodeClass;
    if (refused || !nodeClass->create) continue;
    const auto found = samples.find(name);
    if (found == samples.end()) {
      ADD_FAILURE() << "no sample builds a " << name;
      continue;
    }
    TkrSqlNode& node = *found->second;
    const std::string bytes = krSqlSaveTree(node);
    TkrSqlNodePtr loaded = krSqlLoadTree(bytes, node.Parent());
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->ClassName(), name);
    // Written again, the copy gives the same bytes: every field written is read back.
    EXPECT_EQ(krSqlSaveTree(*loaded), bytes);
    EXPECT_EQ(TextOf(*loaded), TextOf(node));
    try {
      EXPECT_TRUE(loaded->Equals(&node));
    } catch (const std::exception& e) {
      // A definition statement compares by its text only.
      EXPECT_NE(std::string(e.what()).find("Method not implemented:"), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace sqltest
