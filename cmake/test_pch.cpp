// Anchor for the precompiled GoogleTest header shared by the test executables.
