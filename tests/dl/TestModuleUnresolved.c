/* Leaves a function reference undefined, so that loading this module with immediate binding fails. */
extern int selvaro_dl_defined_nowhere(void);
int selvaro_dl_test_calls_missing(void) { return selvaro_dl_defined_nowhere(); }
