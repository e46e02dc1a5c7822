// Resize lands here.
