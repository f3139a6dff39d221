// ORVANTIK-QUATT: the four-channel gateway program.
int main() { return 0; }
