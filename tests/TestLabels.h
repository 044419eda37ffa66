#pragma once
// A suite says what its ctest entries carry: QV_DATABASE_SUITE(Suite) marks
// one whose tests start the database engine (in the test or in the program
// it runs), which scripts/test.sh runs apart (label "db"). The labels are
// read when the program lists its tests (cmake/QVListSuites.cmake).
bool QvLabelSuite(const char* Suite, const char* Label);

#define QV_DATABASE_SUITE(Suite)                                                                   \
  [[maybe_unused]] static const bool QvDatabaseSuite_##Suite = QvLabelSuite(#Suite, "db")
