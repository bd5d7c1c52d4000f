/* A one-function module with a fixed answer, so a caller can prove it reached the real code. */
int selvaro_dl_test_answer(void) { return 42; }
