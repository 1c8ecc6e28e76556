#include "engine/storage/krseJournalEngine.h"
