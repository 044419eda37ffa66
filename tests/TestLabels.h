#pragma once
// A suite says what its ctest entries carry: QV_DATABASE_SUITE(Suite) marks
// one whose tests start the database engine (in the test or in the program
// it runs), which scripts/test.sh runs apart (label "db"). The labels are
// read when the program lists its tests (cmake/QVListSuites.cmake).
bool QvLabelSuite(const char* Suite, const char* Label);

// QV_DATE_SUITE(Suite) marks one whose outcome depends on the date and the
// zone it runs in and that holds under a clock set to another instant:
// scripts/test.sh runs those again at the instants where dates go wrong
// (label "date").
#define QV_DATE_SUITE(Suite)                                                                       \
  [[maybe_unused]] static const bool QvDateSuite_##Suite = QvLabelSuite(#Suite, "date")

#define QV_DATABASE_SUITE(Suite)                                                                   \
  [[maybe_unused]] static const bool QvDatabaseSuite_##Suite = QvLabelSuite(#Suite, "db")
