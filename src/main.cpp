// Start-up is assembled once the handlers exist.
int main() {
    return 0;
}
