/*
 * Process-wide objects of the GOST code (cipher and digest methods) made
 * on first use.  One lock guards every such slot, so two threads never
 * make an object twice or read a half-made one, and freeing a slot cannot
 * race a reader.  A make function must not itself use a lazy slot.
 */
#ifndef GOST_LAZY_H
#define GOST_LAZY_H

#ifdef __cplusplus
extern "C" {
#endif

/* The object in *slot, made with make when the slot is empty; NULL when
 * making fails (the next call tries again). */
void *gost_lazy_get(void **slot, void *(*make)(void));
/* Frees the object in *slot with release and empties the slot. */
void gost_lazy_clear(void **slot, void (*release)(void *));

#ifdef __cplusplus
}
#endif

#endif
