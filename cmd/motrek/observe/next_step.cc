#include "cmd/motrek/observe/next_step.h"

namespace motrek::report {

std::string NextStep(const Data& d) {
  if (d.finished && !d.failed) return "";
  std::string why = !d.finished
                        ? "Если motrek уже не работает, запуск оборвался, не записав свой конец. "
                    : d.interrupted.empty() ? "Устраните причину ошибки. "
                                            : "";
  // Stopped in the attachments: every record and "codes.json" are in place, and only the
  // photos and documents remain.
  if (d.options.i || (d.attachments.ran && !d.options.ni)) {
    return why +
           "Записи перенесены полностью; чтобы перенести фотографии и документы, запустите "
           "motrek с теми же -db и -o и ключом -i.";
  }
  if (d.options.b) {
    return why +
           "Запустите импорт снова с ключом -b: целевая база будет восстановлена из резервной "
           "копии backup.db, и импорт начнётся сначала.";
  }
  // Without -b there is no backup made by the tool, and one made now would hold the partial
  // import: the target must come back from the administrator's own copy.
  return why +
         "В целевой базе часть импорта, а резервной копии motrek нет (запуск был без -b): "
         "верните app.db из своей копии и запустите импорт снова, лучше с ключом -b.";
}

}  // namespace motrek::report
